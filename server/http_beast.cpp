// The HTTP session, built once for plain and TLS streams; the TLS form first completes the server's side of
// the handshake.
#include "server/http_session.hpp"

namespace velto::server {

void ServeHttp(beast::tcp_stream stream, Routes& routes, SeatHandle seat) {
  std::make_shared<HttpSession>(ServerStream(std::move(stream)), routes, std::move(seat))->ReadHeader();
}

void ServeHttps(beast::tcp_stream stream, asio::ssl::context& tls, Routes& routes, SeatHandle seat) {
  auto secure = std::make_shared<ServerStream>(std::move(stream), tls);
  seat->close = [weak = std::weak_ptr<ServerStream>(secure)] {
    if (auto open = weak.lock()) {
      beast::error_code ignored;
      beast::get_lowest_layer(*open).socket().close(ignored);
    }
  };
  beast::get_lowest_layer(*secure).expires_after(kHeaderTime);
  secure->TlsLayer()->async_handshake(asio::ssl::stream_base::server,
                                      [secure, &routes, seat = std::move(seat)](beast::error_code error) mutable {
                                        if (error) return;
                                        std::make_shared<HttpSession>(std::move(*secure), routes, std::move(seat))
                                            ->ReadHeader();
                                      });
}

}  // namespace velto::server
