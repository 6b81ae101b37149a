// ConsoleAccess decides which browser requests the reference backend serves. A request must name, in its
// Host header, a host the backend answers for: its listening address, the loopback names when it listens
// on loopback or on every interface, and the public names it was given. That keeps out pages of other sites
// that reach it through DNS rebinding. It must also carry the console's session cookie, which the login
// address (/login?token=SECRET, printed at start) sets. The agents' routes (their WebSocket and the upload)
// are not browser routes: they keep the agents' token and take any Host. Pure; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api.hpp"

namespace velto::server {

class ConsoleAccess {
 public:
  // secret: what the login address carries. session: the cookie's value, a second secret that never
  // leaves the backend but in the cookie. address and port: where it listens; publicNames: further host
  // names (or addresses) it answers for.
  ConsoleAccess(std::string secret, std::string session, const std::string& address, std::uint16_t port,
                const std::vector<std::string>& publicNames);

  // Whether path is one of the agents' routes, which this class leaves to the token check.
  static bool AgentRoute(std::string_view path);

  // The refusal of a browser request to path, or nothing when it may be served: 421 for a Host that the
  // backend does not answer for, 401 without the session cookie (a short page for the console's own page,
  // JSON for the rest). The login address itself and /favicon.ico need no cookie.
  std::optional<HttpAnswer> Refusal(std::string_view path, std::string_view host, std::string_view cookie) const;

  // The answer to /login?token=...: a redirect to the console that sets the session cookie, or 401.
  HttpAnswer Login(std::string_view token) const;

 private:
  bool HostAllowed(std::string_view host) const;
  bool LoggedIn(std::string_view cookie) const;

  std::string secret_, session_;
  std::uint16_t port_;
  std::vector<std::string> names_;  // lower case, brackets of IPv6 literals kept
};

// Whether two secrets are equal, in time that does not depend on where they differ.
bool SameSecret(std::string_view given, std::string_view expected);

}  // namespace velto::server
