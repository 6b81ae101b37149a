// HostNames says which Host a request to the health and metrics listener may name, so that a page of another
// site that a browser shows can't read the agent's answers through a name of its own that resolves to this
// host (DNS rebinding), nor through 0.0.0.0 or another address that reaches a listener on loopback. A Host is
// allowed when its name, its port aside, is the address that the connection came to, localhost when that
// address is a loopback one, or one of the names given. That guard holds for a listener bound to a loopback
// address, which only this host (and so its browser) can reach; a listener bound to any other address
// (0.0.0.0, a container's, a network's) takes any Host, as exporters do, since the clients that reach it come
// through forwarded ports and names of their own. Immutable; any thread may ask.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace velto {

class HostNames {
 public:
  // names: host names (or addresses) that clients use besides the address, compared without regard to case;
  // bound: the address that the listener is bound to.
  HostNames(const std::vector<std::string>& names, const sockaddr_storage& bound);

  // Whether host, a Host field's value ("name", "name:port", "[::1]:9100", "127.0.0.1:9100"), names local,
  // the listener's end of the connection.
  bool Allows(std::string_view host, const sockaddr_storage& local) const;

 private:
  std::vector<std::string> names_;  // in lower case
  bool anyHost_;                    // the listener is bound to an address other than a loopback one
};

}  // namespace velto
