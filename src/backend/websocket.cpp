/*
 * Checks a URL's scheme and refuses user information before it looks up the proxy, then passes all
 * three on to the plain or the TLS dialer.
 */
#include "backend/websocket.hpp"

#include "backend/proxy.hpp"
#include "backend/websocket_dial.hpp"

namespace velto {

Result<std::shared_ptr<WebSocket>> DialWebSocket(const Url& url, const DialOptions& options) {
  if (url.scheme != "ws" && url.scheme != "wss") return Fail("websocket: bad scheme \"" + url.scheme + "\"");
  if (url.hasUserinfo) return Fail("websocket: user information in the URL is not allowed");
  VELTO_TRY_ASSIGN(const auto proxy, ProxyFor(url));
  return url.scheme == "ws" ? DialPlainWebSocket(url, proxy, options) : DialTlsWebSocket(url, proxy, options);
}

}  // namespace velto
