// The sessions of the reference backend's network side: an HTTP session per connection, which reads requests
// one after another and answers them through Routes, and a WebSocket session per upgraded connection. Each is
// built once, for plain and TLS streams alike (ServerStream), in a unit of its own (http_beast.cpp,
// ws_beast.cpp); this header names them without instantiating Beast's operations. Everything runs on the
// server's one I/O thread.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/any_stream.hpp"
#include "server/api.hpp"

namespace velto::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
// A connection's stream, plain or TLS, over a TCP stream with Beast's timeouts.
using ServerStream = AnyStream<beast::tcp_stream>;

// What the server needs of a WebSocket session: send to it from anywhere on the I/O thread, and end it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(std::shared_ptr<const std::string> text) = 0;
  virtual void Close() = 0;
};

// What a WebSocket session reports to its owner.
struct PeerEvents {
  std::function<void(std::shared_ptr<Peer>)> opened;
  std::function<void(const std::string&)> message;
  std::function<void()> closed;
};

// What the HTTP sessions ask of the server.
class Routes {
 public:
  virtual ~Routes() = default;
  // The largest request body that the path takes.
  virtual std::uint64_t BodyLimit(std::string_view path) = 0;
  virtual HttpAnswer Handle(const Request& request) = 0;
  // Why an upgrade request is refused, or nothing when it may go ahead.
  virtual std::optional<HttpAnswer> Refusal(const Request& request) = 0;
  // The events of the WebSocket session that an accepted upgrade request opens.
  virtual PeerEvents Events(const Request& request) = 0;
};

// Serves a new connection: its requests, and the upgrade of one of them to a WebSocket. The TLS form first
// completes the server's handshake (within 30 s) and drops the connection when it fails.
void ServeHttp(beast::tcp_stream stream, Routes& routes);
void ServeHttps(beast::tcp_stream stream, asio::ssl::context& tls, Routes& routes);

// Accepts the upgrade that request asks for on stream, then reports to events: opened once accepted, each
// message, closed when the connection ends. A failed accept reports nothing.
void OpenWebSocket(ServerStream stream, const Request& request, PeerEvents events);

}  // namespace velto::server
