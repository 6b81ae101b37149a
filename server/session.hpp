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
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/any_stream.hpp"
#include "server/api.hpp"
#include "server/upload.hpp"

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

// A connection's place among those the server serves, held by whoever serves the connection, from its accept
// to its end: the server counts what is held, and ends the oldest connection that is not yet a WebSocket to
// make room, through close.
struct Seat {
  std::function<void()> close;  // ends the connection; empty until its server set it
  bool webSocket = false;       // an agent's or a console's, which is never ended for room
};
using SeatHandle = std::shared_ptr<Seat>;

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
  // The receiver of the body of the upload whose request header is head, or the answer that refuses it.
  virtual std::expected<std::unique_ptr<Upload>, HttpAnswer> BeginUpload(const http::request_header<>& head) = 0;
  // An upload that found its run takes one of the few places of the uploads whose files are being written:
  // go is called once it may (at once, or when such an upload ends) with the place, held until the upload
  // has ended, or with the answer that refuses it after a long wait.
  virtual void TakeUploadPlace(std::function<void(std::expected<std::shared_ptr<void>, HttpAnswer>)> go) = 0;
  // The answer to an upload that ended, with its outcome logged.
  virtual HttpAnswer EndUpload(const http::request_header<>& head,
                               const std::expected<std::string, UploadRefusal>& outcome) = 0;
};

// Serves a new connection: its requests, and the upgrade of one of them to a WebSocket. The TLS form first
// completes the server's handshake (within 30 s) and drops the connection when it fails.
// Both hold seat until the connection ends.
void ServeHttp(beast::tcp_stream stream, Routes& routes, SeatHandle seat);
void ServeHttps(beast::tcp_stream stream, asio::ssl::context& tls, Routes& routes, SeatHandle seat);

// Accepts the upgrade that request asks for on stream, then reports to events: opened once accepted, each
// message, closed when the connection ends. A failed accept reports nothing. Holds seat until the end.
void OpenWebSocket(ServerStream stream, const Request& request, PeerEvents events, SeatHandle seat);

}  // namespace velto::server
