// The HTTP session built for TLS, with the server's side of the handshake.
#include <boost/beast/ssl.hpp>

#include "server/http_session.hpp"

namespace velto::server {

void ServeHttps(PlainStream stream, asio::ssl::context& tls, Routes& routes) {
  auto secure = std::make_shared<TlsStream>(std::move(stream), tls);
  beast::get_lowest_layer(*secure).expires_after(30s);
  secure->async_handshake(asio::ssl::stream_base::server, [secure, &routes](beast::error_code error) {
    if (error) return;
    std::make_shared<HttpSession<TlsStream>>(std::move(*secure), routes)->ReadHeader();
  });
}

}  // namespace velto::server
