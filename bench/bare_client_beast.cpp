#include "bare_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace velto::bench {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

struct BareClient::Socket {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;
};

BareClient::BareClient(std::uint16_t port, PendingRead read, SmallWrites writes) : socket_(std::make_unique<Socket>()) {
  auto& ws = socket_->ws;
  net::ip::tcp::resolver resolver(socket_->io);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  if (writes == SmallWrites::kAtOnce) ws.next_layer().set_option(net::ip::tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws/velto");
  ws.text(true);
  if (read == PendingRead::kKept) ws.async_read(socket_->buffer, [](boost::system::error_code, std::size_t) {});
}

BareClient::~BareClient() = default;

bool BareClient::AsyncWrite(const std::string& text) {
  bool done = false;
  boost::system::error_code result;
  socket_->ws.async_write(net::buffer(text), [&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  while (!done) socket_->io.run_one();
  return !result;
}

bool BareClient::SyncWrite(const std::string& text) {
  boost::system::error_code result;
  socket_->ws.write(net::buffer(text), result);
  return !result;
}

}  // namespace velto::bench
