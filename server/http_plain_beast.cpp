// The HTTP session built for plain TCP.
#include "server/http_session.hpp"

namespace velto::server {

void ServeHttp(PlainStream stream, Routes& routes) {
  std::make_shared<HttpSession<PlainStream>>(std::move(stream), routes)->ReadHeader();
}

}  // namespace velto::server
