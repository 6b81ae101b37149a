// HttpSession is one HTTP connection of the reference backend, after Beast's advanced server example: it
// reads requests one after another (the upload path may have a large body, anything else a small one), answers
// each through Routes, and hands a connection whose request asks for an upgrade to a WebSocket session.
// Built once, for plain and TLS streams alike, in http_beast.cpp, which alone includes this header.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/session.hpp"

namespace velto::server {

using namespace std::chrono_literals;

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerStream stream, Routes& routes) : stream_(std::move(stream)), routes_(routes) {}

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // The parser would hold a Content-Length to this bound as soon as the header ends, before the path is
    // known; OnHeader sets the path's own bound.
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(60s);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              self->OnHeader(error);
                            });
  }

 private:
  void OnHeader(beast::error_code error) {
    if (error) return Refuse(error);
    const auto& head = parser_->get();
    const std::string_view target = head.target();
    const std::uint64_t limit = routes_.BodyLimit(target.substr(0, target.find('?')));
    parser_->body_limit(limit);
    // A body announced larger than its bound is refused before a byte of it is read.
    if (const auto length = parser_->content_length(); length && *length > limit) {
      return Write(Problem(413, "a body of " + std::to_string(*length) + " bytes is more than the bound of " +
                                    std::to_string(limit)),
                   head.version(), false);
    }
    beast::get_lowest_layer(stream_).expires_after(10min);
    if (!beast::iequals(head[http::field::expect], "100-continue")) return ReadBody();
    auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
    http::async_write(stream_, *proceed, [self = this->shared_from_this(), proceed](beast::error_code e, std::size_t) {
      if (!e) self->ReadBody();
    });
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->Refuse(error);
      self->OnRequest(self->parser_->release());
    });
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
      return OpenWebSocket(std::move(stream_), request, routes_.Events(request));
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
    }
  }

  ServerStream stream_;
  Routes& routes_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace velto::server
