// The WebSocket session built for TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "server/ws_session.hpp"

namespace velto::server {

void OpenWebSocket(TlsStream stream, const Request& request, PeerEvents events) {
  StartWsSession(std::move(stream), request, std::move(events));
}

}  // namespace velto::server
