// The floor of the send benchmarks: a bare Beast client, connected and upgraded, that keeps a read pending
// (as the agent must, for pings and closes) and writes each message with async_write, running the I/O
// context on the writing thread until the write completed: no hand-off to another thread.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

namespace velto::bench {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

class BareClient {
 public:
  explicit BareClient(std::uint16_t port) : ws_(io_) {
    net::ip::tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/ws/velto");
    ws_.text(true);
    ws_.async_read(buffer_, [](boost::system::error_code, std::size_t) {});
  }
  bool AsyncWrite(const std::string& text) {
    bool done = false;
    boost::system::error_code result;
    ws_.async_write(net::buffer(text), [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    while (!done) io_.run_one();
    return !result;
  }

 private:
  net::io_context io_;
  websocket::stream<net::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace velto::bench
