// The two kinds of WebSocket connection that DialWebSocket chooses between, each built in a unit of its own:
// plain TCP for ws, TLS for wss, verified against the system's trusted roots and the URL's host. Both dial
// through proxy when one is given.
#pragma once

#include <memory>
#include <optional>

#include "backend/proxy.hpp"
#include "backend/websocket.hpp"

namespace velto {

Result<std::shared_ptr<WebSocket>> DialPlainWebSocket(const Url& url, const std::optional<Proxy>& proxy,
                                                      const DialOptions& options);
Result<std::shared_ptr<WebSocket>> DialTlsWebSocket(const Url& url, const std::optional<Proxy>& proxy,
                                                    const DialOptions& options);

}  // namespace velto
