// The HTTP session, built once for plain and TLS streams; the TLS form first completes the server's side of
// the handshake.
#include "server/http_session.hpp"

namespace velto::server {

void ServeHttp(beast::tcp_stream stream, Routes& routes) {
  std::make_shared<HttpSession>(ServerStream(std::move(stream)), routes)->ReadHeader();
}

void ServeHttps(beast::tcp_stream stream, asio::ssl::context& tls, Routes& routes) {
  auto secure = std::make_shared<ServerStream>(std::move(stream), tls);
  beast::get_lowest_layer(*secure).expires_after(30s);
  secure->TlsLayer()->async_handshake(asio::ssl::stream_base::server, [secure, &routes](beast::error_code error) {
    if (error) return;
    std::make_shared<HttpSession>(std::move(*secure), routes)->ReadHeader();
  });
}

}  // namespace velto::server
