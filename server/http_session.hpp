// HttpSession is one HTTP connection of the reference backend, after Beast's advanced server example: it
// reads requests one after another and answers each through Routes, and hands a connection whose request asks
// for an upgrade to a WebSocket session. An upload's body is read a block at a time and handed to its Upload
// as it comes, so that it is never held whole; any other body is small. Every read is bounded in time, and an
// upload's body must keep a minimum rate.
// Built once, for plain and TLS streams alike, in http_beast.cpp, which alone includes this header.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "server/session.hpp"

namespace velto::server {

using namespace std::chrono_literals;

// A request's header must come whole within this long, and a TLS handshake too.
constexpr auto kHeaderTime = 10s;
// A small body (anything but an upload) must come whole within this long.
constexpr auto kSmallBodyTime = 30s;
// An upload's body may pause this long at most, and must bring kMinBodyRate bytes a second over each
// kRateWindow: a client that trickles its body holds the connection no longer than that.
constexpr auto kBodyStall = 10s;
constexpr auto kRateWindow = 10s;
constexpr std::uint64_t kMinBodyRate = 1024;

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerStream stream, Routes& routes, SeatHandle seat)
      : stream_(std::move(stream)), routes_(routes), seat_(std::move(seat)) {}

  void ReadHeader() {
    seat_->close = [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->Close();
    };
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The parser would hold a Content-Length to this bound as soon as the header ends, before the path is
    // known; OnHeader sets the path's own bound.
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(kHeaderTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              self->OnHeader(error);
                            });
  }

 private:
  void Close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  void OnHeader(beast::error_code error) {
    if (error) return Refuse(error);
    const auto& head = parser_->get();
    const std::string_view target = head.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const std::uint64_t limit = routes_.BodyLimit(path);
    parser_->body_limit(limit);
    // A body announced larger than its bound is refused before a byte of it is read.
    if (const auto length = parser_->content_length(); length && *length > limit) {
      return Write(Problem(413, "a body of " + std::to_string(*length) + " bytes is more than the bound of " +
                                    std::to_string(limit)),
                   head.version(), false);
    }
    if (path == kUploadPath && head.method() == http::verb::post) {
      auto receiver = routes_.BeginUpload(head);
      if (!receiver) return Write(receiver.error(), head.version(), false);
      receiver_ = std::move(*receiver);
      upload_.emplace(std::move(*parser_));
      block_.resize(64 << 10);
      return Proceed([self = this->shared_from_this()] {
        self->checkAt_ = std::chrono::steady_clock::now();
        self->ReadUploadSome();
      });
    }
    beast::get_lowest_layer(stream_).expires_after(kSmallBodyTime);
    Proceed([self = this->shared_from_this()] { self->ReadBody(); });
  }

  // Answers a client that waits for leave to send its body, then reads it.
  template <class Then>
  void Proceed(Then then) {
    const auto& head = upload_ ? upload_->get().base() : parser_->get().base();
    if (!beast::iequals(head[http::field::expect], "100-continue")) return then();
    auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
    http::async_write(stream_, *proceed, [proceed, then](beast::error_code e, std::size_t) {
      if (!e) then();
    });
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->Refuse(error);
      self->OnRequest(self->parser_->release());
    });
  }

  // An upload's body, a block at a time, each handed to its Upload as it comes.
  void ReadUploadSome() {
    auto& body = upload_->get().body();
    body.data = block_.data();
    body.size = block_.size();
    beast::get_lowest_layer(stream_).expires_after(kBodyStall);
    http::async_read_some(stream_, buffer_, *upload_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      self->OnUploadSome(error);
    });
  }

  void OnUploadSome(beast::error_code error) {
    const auto& head = upload_->get().base();
    if (error == http::error::need_buffer) error = {};
    if (error) {
      // Said of an upload for a run alone: a client that named none has only itself to blame.
      if (receiver_->FoundRun()) VELTO_LOG("POST {}: the upload's body was cut off: {}", kUploadPath, error.message());
      EndReceiving();
      return Refuse(error);
    }
    const std::size_t got = block_.size() - upload_->get().body().size;
    if (got > 0) {
      if (auto refusal = receiver_->Feed(std::string_view(block_.data(), got))) {
        // What it kept goes at once, and so does its place among the uploads, while the rest is drained.
        EndReceiving();
        return Write(routes_.EndUpload(head, std::unexpected(*refusal)), head.version(), false);
      }
    }
    received_ += got;
    if (const auto now = std::chrono::steady_clock::now(); now - checkAt_ >= kRateWindow) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - checkAt_).count();
      if (received_ < kMinBodyRate * static_cast<std::uint64_t>(seconds)) {
        const std::string slow = "the body came at less than " + std::to_string(kMinBodyRate) + " bytes a second";
        EndReceiving();
        return Write(routes_.EndUpload(head, std::unexpected(UploadRefusal{408, slow})), head.version(), false);
      }
      checkAt_ = now;
      received_ = 0;
    }
    if (!upload_->is_done()) {
      if (place_ || !receiver_->FoundRun()) return ReadUploadSome();
      // Its files are about to be written: it waits, unread, for a place.
      return routes_.TakeUploadPlace([self = this->shared_from_this()](std::expected<std::shared_ptr<void>, HttpAnswer> place) {
        if (!place) {
          self->EndReceiving();
          return self->Write(place.error(), self->upload_->get().version(), false);
        }
        self->place_ = std::move(*place);
        self->checkAt_ = std::chrono::steady_clock::now();
        self->received_ = 0;
        self->ReadUploadSome();
      });
    }
    const HttpAnswer answer = routes_.EndUpload(head, receiver_->Finish());
    EndReceiving();
    Write(answer, head.version(), false);
  }

  void EndReceiving() {
    receiver_.reset();
    place_.reset();
  }

  // A request that can't be read whole gets its reason, unless the client has gone or gone quiet.
  void Refuse(beast::error_code error) {
    if (&error.category() != &http::make_error_code(http::error::body_limit).category() ||
        error == http::error::end_of_stream || error == http::error::partial_message) {
      return Shutdown();
    }
    Write(Problem(error == http::error::body_limit ? 413 : 400, error.message()), 11, false);
  }

  void OnRequest(Request request) {
    if (beast::websocket::is_upgrade(request)) {
      if (auto refusal = routes_.Refusal(request)) return Write(*refusal, request.version(), false);
      return OpenWebSocket(std::move(stream_), request, routes_.Events(request), std::move(seat_));
    }
    const HttpAnswer answer = routes_.Handle(request);
    Write(answer, request.version(), request.keep_alive());
  }

  void Write(const HttpAnswer& answer, unsigned version, bool keepAlive) {
    if (!answer.file.empty()) {
      auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
      beast::error_code error;
      response->body().open(answer.file.c_str(), beast::file_mode::scan, error);
      if (!error) return Send(response, answer, keepAlive);
      return Write(Problem(500, "the file can't be read: " + error.message()), version, keepAlive);
    }
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status),
                                                                       version, answer.body);
    Send(response, answer, keepAlive);
  }

  template <class Response>
  void Send(std::shared_ptr<Response> response, const HttpAnswer& answer, bool keepAlive) {
    response->set(http::field::server, "velto-backend");
    response->set(http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) response->set(name, value);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->keep_alive(keepAlive);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response, keepAlive](beast::error_code error, std::size_t) {
                        if (error) return;
                        if (keepAlive) return self->ReadHeader();
                        self->Shutdown();
                      });
  }

  void Shutdown() {
    beast::get_lowest_layer(stream_).expires_after(5s);
    if (ServerStream::Tls* tls = stream_.TlsLayer()) {
      tls->async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      stream_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  // Reads and drops what the client still sends, until it ends or the shutdown's time is up: closing with
  // unread bytes would reset the connection, and the client might lose the answer, a refusal of its body.
  void Drain() {
    block_.resize(4096);
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(block_), [self = this->shared_from_this()](beast::error_code error, std::size_t) {
          if (!error) self->Drain();
        });
  }

  ServerStream stream_;
  Routes& routes_;
  SeatHandle seat_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // An upload's request, its receiver, the block its body is read into, and how fast it comes.
  std::optional<http::request_parser<http::buffer_body>> upload_;
  std::unique_ptr<Upload> receiver_;
  std::shared_ptr<void> place_;
  std::vector<char> block_;
  std::chrono::steady_clock::time_point checkAt_;
  std::uint64_t received_ = 0;
};

}  // namespace velto::server
