// The WebSocket session, built once for plain and TLS streams.
#include "server/ws_session.hpp"

namespace velto::server {

void OpenWebSocket(ServerStream stream, const Request& request, PeerEvents events) {
  std::make_shared<WsSession>(std::move(stream), std::move(events))->Start(request);
}

}  // namespace velto::server
