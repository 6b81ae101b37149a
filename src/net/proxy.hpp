// The proxy for a backend connection or an upload, chosen from the environment: HTTP_PROXY for ws and http,
// HTTPS_PROXY for wss and https (the lower-case names too), unless NO_PROXY excludes the target's host.
#pragma once

#include <optional>
#include <string>

#include "net/url.hpp"
#include "base/error.hpp"

namespace velto {

struct Proxy {
  enum class Kind { kHttpConnect, kSocks5 };
  Kind kind = Kind::kHttpConnect;
  std::string host;
  std::string port;
  std::optional<std::string> username, password;  // decoded from the proxy URL's user information
};

// The proxy to use for target, or nullopt for a direct connection. Fails when the proxy variable holds a
// URL that can't be used.
Result<std::optional<Proxy>> ProxyFor(const Url& target);

// The Proxy-Authorization value for a proxy that names a user: "Basic " and the Base64 of "user:password".
std::string ProxyAuthorization(const Proxy& proxy);

// Whether a NO_PROXY list excludes host (with port, the target's effective port).
bool ExcludedByNoProxy(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace velto
