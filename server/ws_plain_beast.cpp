// The WebSocket session built for plain TCP.
#include "server/ws_session.hpp"

namespace velto::server {

void OpenWebSocket(PlainStream stream, const Request& request, PeerEvents events) {
  StartWsSession(std::move(stream), request, std::move(events));
}

}  // namespace velto::server
