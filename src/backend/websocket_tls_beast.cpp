// The WebSocket connection built for TLS.
#include "backend/beast_websocket.hpp"
#include "backend/websocket_dial.hpp"

namespace velto {

// Dials over TLS with a client context that it sets up first and then moves into the socket, so
// roots and verify mode must be in place before that move.
Result<std::shared_ptr<WebSocket>> DialTlsWebSocket(const Url& url, const std::optional<Proxy>& proxy,
                                                    const DialOptions& options) {
  namespace ssl = boost::asio::ssl;
  using beast_websocket::BeastWebSocket;
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return Fail("tls: cannot load the trusted roots: " + ec.message());
  // The default mode would let the handshake go on with a certificate that fails verification.
  tls->set_verify_mode(ssl::verify_peer);
  auto socket = std::make_shared<BeastWebSocket<ssl::stream<EagerWriteSocket>>>(std::move(tls));
  VELTO_TRY(socket->Dial(url, proxy, options));
  return socket;
}

}  // namespace velto
