// ConsoleAccess decides which browser requests the reference backend serves. A request must name, in its
// Host header, a host the backend answers for: its listening address, the loopback names when it listens
// on loopback or on every interface, and the public names it was given. That keeps out pages of other sites
// that reach it through DNS rebinding. It must also carry a session cookie of the console's, which each
// visit of the login address (/login?token=SECRET, printed at start) makes anew: a session of its own with an
// expiry, ended by a logout, named after the port (browsers do not tell cookies apart by port, so two
// backends on one host would otherwise take each other's), and Secure when the console is served over TLS.
// The agents' routes (their WebSocket and the upload) are not browser routes: they keep the agents' token
// and take any Host. Called on the server's I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/api.hpp"

namespace velto::server {

class ConsoleAccess {
 public:
  // A session lasts this long from its login.
  static constexpr auto kSessionLife = std::chrono::hours(12);
  // The sessions kept at once; a login past them ends the one that would end first.
  static constexpr std::size_t kMaxSessions = 64;

  // secret: what the login address carries. address and port: where it listens; publicNames: further host
  // names (or addresses) it answers for; tls: whether the console is served over TLS.
  ConsoleAccess(std::string secret, const std::string& address, std::uint16_t port,
                const std::vector<std::string>& publicNames, bool tls);

  // Whether path is one of the agents' routes, which this class leaves to the token check.
  static bool AgentRoute(std::string_view path);

  // The refusal of a browser request to path, or nothing when it may be served: 421 for a Host that the
  // backend does not answer for, 401 without the session cookie (a short page for the console's own page,
  // JSON for the rest). The login address itself and /favicon.ico need no cookie.
  std::optional<HttpAnswer> Refusal(std::string_view path, std::string_view host, std::string_view cookie) const;

  // The answer to /login?token=...: a redirect to the console that sets a new session's cookie, or 401.
  HttpAnswer Login(std::string_view token);
  // The answer to a POST of /logout: the cookie's session ends, and the browser drops the cookie.
  HttpAnswer Logout(std::string_view cookie);

 private:
  using Clock = std::chrono::steady_clock;
  using Sessions = std::map<std::string, Clock::time_point>;
  bool HostAllowed(std::string_view host) const;
  // The session that the cookie header names, when it is one that has not ended.
  Sessions::const_iterator Session(std::string_view cookie) const;

  std::string secret_;
  std::string cookieName_;  // velto-console-PORT
  bool tls_;
  std::uint16_t port_;
  std::vector<std::string> names_;  // lower case, brackets of IPv6 literals kept
  Sessions sessions_;               // by cookie value: when each ends
};

// Whether two secrets are equal, in time that does not depend on where they differ.
bool SameSecret(std::string_view given, std::string_view expected);

}  // namespace velto::server
