/*
 * Guards the console's browser routes with two tests, first the Host header and then a session
 * cookie. The constructor fixes the accepted host names and the cookie's name; after that only the
 * session map changes. Login adds to the map, Logout takes from it, and Refusal reads it through
 * Session. The map lives in memory alone and has no lock, so a restart ends the sessions and calls
 * must stay on one thread.
 */
#include "server/access.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "base/random.hpp"

namespace velto::server {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for a negative char, as a byte
  // above 127 may be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool Loopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address == "localhost";
}

bool Wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// An address as a Host header writes it: IPv6 literals in brackets.
std::string HostName(const std::string& address) {
  // A colon is taken as the mark of an IPv6 literal: "::1" becomes "[::1]". Names must therefore
  // be given without a port.
  return address.find(':') != std::string::npos && !address.starts_with("[") ? "[" + address + "]" : Lower(address);
}

HttpAnswer Page(unsigned status, std::string_view text) {
  return {status, "text/html; charset=utf-8",
          "<!doctype html><meta charset=\"utf-8\"><title>Velto console</title><p>" + std::string(text) + "</p>\n",
          {}, {}};
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view expected) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

ConsoleAccess::ConsoleAccess(std::string secret, const std::string& address, std::uint16_t port,
                             const std::vector<std::string>& publicNames, bool tls)
    : secret_(std::move(secret)), cookieName_("velto-console-" + std::to_string(port)), tls_(tls), port_(port) {
  // A wildcard address is nothing a browser would name, so it adds no name of its own, only the
  // loopback ones below.
  if (!Wildcard(address)) names_.push_back(HostName(address));
  if (Loopback(address) || Wildcard(address)) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) names_.push_back(name);
  }
  for (const std::string& name : publicNames) names_.push_back(HostName(name));
}

bool ConsoleAccess::AgentRoute(std::string_view path) { return path == "/ws/velto" || path == kUploadPath; }

bool ConsoleAccess::HostAllowed(std::string_view host) const {
  // host, or host:port; a port other than the one listened on names another server.
  std::string_view name = host;
  const std::size_t colon = host.rfind(':');
  // A colon with a ']' after it lies inside an IPv6 literal. With port 8080, "[::1]:8080" splits
  // at its last colon, while "[::1]" counts as having no port.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    if (host.substr(colon + 1) != std::to_string(port_)) return false;
    name = host.substr(0, colon);
  } else if (port_ != 80 && port_ != 443) {
    // Browsers leave the port out only when it is the scheme's default, so a bare name is accepted
    // on 80 and 443 alone.
    return false;
  }
  const std::string lower = Lower(name);
  return std::find(names_.begin(), names_.end(), lower) != names_.end();
}

ConsoleAccess::Sessions::const_iterator ConsoleAccess::Session(std::string_view cookie) const {
  // "a=1; velto-console-8080=VALUE; b=2"
  while (!cookie.empty()) {
    const std::size_t end = std::min(cookie.find(';'), cookie.size());
    std::string_view pair = cookie.substr(0, end);
    cookie.remove_prefix(std::min(end + 1, cookie.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The '=' must follow at once: for port 80, "velto-console-8080=x" also starts with this
    // cookie's name.
    if (!pair.starts_with(cookieName_) || !pair.substr(cookieName_.size()).starts_with("=")) continue;
    const std::string_view value = pair.substr(cookieName_.size() + 1);
    // Each one compared in full, so that the time taken tells nothing of a session's value.
    for (auto session = sessions_.begin(); session != sessions_.end(); ++session) {
      // Expired sessions stay in the map until the next login, so the expiry has to be tested here
      // as well.
      if (SameSecret(value, session->first) && session->second > Clock::now()) return session;
    }
  }
  return sessions_.end();
}

std::optional<HttpAnswer> ConsoleAccess::Refusal(std::string_view path, std::string_view host,
                                                 std::string_view cookie) const {
  if (!HostAllowed(host)) {
    return Problem(421, "this backend does not answer for the host \"" + std::string(host) +
                            "\" (velto-backend --public-name adds a name)");
  }
  // Reached only once the Host has passed, so even the login address is refused under a foreign
  // name.
  if (path == "/login" || path == "/favicon.ico" || Session(cookie) != sessions_.end()) return std::nullopt;
  if (path == "/" || path == "/index.html" || path.starts_with("/runs/")) {
    return Page(401, "Not logged in: open the login address printed by velto-backend when it started.");
  }
  return Problem(401, "not logged in: open the login address printed by velto-backend");
}

HttpAnswer ConsoleAccess::Login(std::string_view token) {
  if (!SameSecret(token, secret_)) {
    return Page(401, "Wrong or missing token: open the login address printed by velto-backend when it started.");
  }
  auto session = RandomHex(32);
  if (!session) return Page(500, "No session could be made: " + session.error().text);
  const auto now = Clock::now();
  // Expired sessions go first, so that a live one is ended only when kMaxSessions live ones
  // remain.
  std::erase_if(sessions_, [now](const auto& kept) { return kept.second <= now; });
  if (sessions_.size() >= kMaxSessions) {
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  sessions_[*session] = now + kSessionLife;
  // Max-Age is in seconds: 12 hours give 43200, so browser and map drop the session at about the
  // same time.
  const auto life = std::chrono::duration_cast<std::chrono::seconds>(kSessionLife).count();
  HttpAnswer answer{303, "text/plain; charset=utf-8", "", {}, {}};
  answer.headers = {{"Location", "/"},
                    {"Set-Cookie", cookieName_ + "=" + *session + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                                       std::to_string(life) + (tls_ ? "; Secure" : "")}};
  return answer;
}

HttpAnswer ConsoleAccess::Logout(std::string_view cookie) {
  if (const auto session = Session(cookie); session != sessions_.end()) sessions_.erase(session);
  HttpAnswer answer{303, "text/plain; charset=utf-8", "", {}, {}};
  // The name and Path must match those set by Login, or the browser would keep its cookie.
  answer.headers = {{"Location", "/"},
                    {"Set-Cookie", cookieName_ + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0" +
                                       std::string(tls_ ? "; Secure" : "")}};
  return answer;
}

}  // namespace velto::server
