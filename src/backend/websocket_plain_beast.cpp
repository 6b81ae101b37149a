// The WebSocket connection built for plain TCP.
#include "backend/beast_websocket.hpp"
#include "backend/websocket_dial.hpp"

namespace velto {

// Dials over plain TCP: the null argument stands where the TLS unit passes its context, and a
// failed Dial returns its error instead of the socket.
Result<std::shared_ptr<WebSocket>> DialPlainWebSocket(const Url& url, const std::optional<Proxy>& proxy,
                                                      const DialOptions& options) {
  using beast_websocket::BeastWebSocket;
  auto socket = std::make_shared<BeastWebSocket<EagerWriteSocket>>(nullptr);
  VELTO_TRY(socket->Dial(url, proxy, options));
  return socket;
}

}  // namespace velto
