// ServiceNotifier tells the service manager how the agent is doing when the manager started it with
// Type=notify (systemd's sd_notify protocol): one datagram of "NAME=value" lines to the Unix socket that
// NOTIFY_SOCKET names ("@" for the abstract namespace): READY=1 once the agent has announced itself, STATUS=
// a line for `systemctl status`, WATCHDOG=1 while it makes progress. Without NOTIFY_SOCKET it does nothing.
// A few lines of its own rather than libsystemd, which would add its library and those it links to the
// agent's resident memory. Any thread may call it; a datagram that can't be sent is dropped.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "base/file.hpp"

namespace velto {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC once.
  ServiceNotifier();

  void Ready(std::string_view status) const;
  void Status(std::string_view status) const;
  // Feeds the watchdog, when the manager keeps one.
  void Alive() const;

 private:
  void Send(const std::string& message) const;

  sockaddr_un address_{};
  socklen_t addressLength_ = 0;  // 0: no manager to tell
  UniqueFd socket_;
  bool watchdog_ = false;
};

}  // namespace velto
