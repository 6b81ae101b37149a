// The WebSocket session, built once for plain and TLS streams.
#include "server/ws_session.hpp"

namespace velto::server {

void OpenWebSocket(ServerStream stream, const Request& request, PeerEvents events, SeatHandle seat) {
  seat->webSocket = true;
  seat->close = nullptr;
  std::make_shared<WsSession>(std::move(stream), std::move(events), std::move(seat))->Start(request);
}

}  // namespace velto::server
