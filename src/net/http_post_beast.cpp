// The POST's network side: one private io_context run on the calling thread, one connection per hop, dialled
// as the WebSocket's is. The request head is written by hand and the response read through Beast's parser
// fed from plain reads of a NetStream, so that each operation is built once, for TCP and TLS alike.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/version.hpp>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <vector>

#include "net/dial.hpp"
#include "net/http_post.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace velto {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Kind = Error::Kind;

constexpr int kMaxRedirects = 10;
// The size of each write of the body, and of the buffer that the files are read into. bench/upload-use 2048,
// warm runs: 64 KiB blocks took 1.2-1.5 s, 256 KiB 1.1 s, 1 MiB 1.3-1.5 s and 0.7 MiB more memory.
constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;

// One hop of a post: where it goes, and whether it carries the body (a POST) or not (a GET).
struct Hop {
  std::string url;
  bool post = true;
};

// Closes the hop's connection when a step outlasts its bound, so that the step fails at once. The timer's
// handler may run after the hop ended; it then finds no connection to close.
class Watchdog {
 public:
  Watchdog(net::io_context& io, tcp::socket& socket)
      : timer_(io), target_(std::make_shared<Target>(Target{&socket, {}})) {}
  ~Watchdog() { target_->socket = nullptr; }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on the step named what (as the error will name it) may take bound.
  void Arm(std::chrono::steady_clock::duration bound, std::string what) {
    timer_.expires_after(bound);
    timer_.async_wait([target = target_, what = std::move(what)](error_code ec) {
      if (ec || target->socket == nullptr) return;
      target->fired = what;
      error_code ignored;
      target->socket->close(ignored);
    });
  }
  // The step that outlasted its bound, if one did.
  const std::optional<std::string>& Fired() const { return target_->fired; }

 private:
  struct Target {
    tcp::socket* socket;
    std::optional<std::string> fired;
  };
  net::steady_timer timer_;
  std::shared_ptr<Target> target_;
};

std::string HeaderValue(const HttpResponse& response, std::string_view name) {
  for (const auto& [field, value] : response.headers) {
    if (boost::beast::iequals(field, name)) return value;
  }
  return "";
}

class Attempt {
 public:
  Attempt(const PostRequest& request, const HttpPostLimits& limits) : request_(request), limits_(limits) {}

  Result<HttpResponse> Run() {
    net::co_spawn(io_, Hops(), [this](std::exception_ptr thrown) {
      if (thrown) outcome_ = Fail("Post: the attempt failed unexpectedly");
    });
    // Nothing here starts a thread: the lookup runs on this one.
    io_.run();
    return std::move(outcome_);
  }

 private:
  net::awaitable<void> Hops() {
    Hop hop{request_.url, true};
    for (int redirects = 0;; ++redirects) {
      outcome_ = co_await Exchange(hop);
      if (!outcome_) co_return;
      const long status = outcome_->status;
      const std::string location = HeaderValue(*outcome_, "Location");
      if (location.empty() || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
        co_return;
      }
      if (redirects == kMaxRedirects) {
        outcome_ = Failure(hop, fmt::format("stopped after {} redirects", kMaxRedirects), Kind::kFailed);
        co_return;
      }
      auto next = ResolveLocation(hop.url, location);
      if (!next) {
        outcome_ = Failure(hop, next.error().text, next.error().kind);
        co_return;
      }
      hop = {std::move(*next), hop.post && (status == 307 || status == 308)};
    }
  }

  static std::unexpected<Error> Failure(const Hop& hop, std::string text, Kind kind) {
    const char* method = hop.post ? "Post" : "Get";
    return Fail(fmt::format("{} \"{}\": {}", method, ShownUrl(hop.url), text), kind);
  }

  // One request and its response, on a connection of its own.
  net::awaitable<Result<HttpResponse>> Exchange(const Hop& hop) {
    const auto fail = [&](std::string text, Kind kind = Kind::kFailed) {
      return Failure(hop, std::move(text), kind);
    };
    if (auto usable = CheckPostURL(hop.url); !usable) co_return fail(usable.error().text, usable.error().kind);
    const Url url = *ParseUrl(hop.url);
    auto proxy = ProxyFor(url);
    if (!proxy) co_return fail(proxy.error().text, Kind::kUnusable);
    const bool secure = url.scheme == "https";
    // Through an HTTP proxy, plain http goes as an absolute-form request; everything else through a tunnel.
    const bool absoluteForm = *proxy && !secure && (*proxy)->kind == Proxy::Kind::kHttpConnect;

    std::unique_ptr<ssl::context> tlsSettings;
    if (secure) {
      auto made = ClientTls();
      if (!made) co_return fail(made.error().text);
      tlsSettings = std::move(*made);
    }
    NetStream stream = tlsSettings ? NetStream(EagerWriteSocket(io_.get_executor()), *tlsSettings)
                                   : NetStream(EagerWriteSocket(io_.get_executor()));
    Watchdog watchdog(io_, stream.next_layer().next_layer());
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    const auto timedOutOr = [&](std::string text) { return watchdog.Fired() ? *watchdog.Fired() : std::move(text); };

    const std::string port = url.port.empty() ? (secure ? "443" : "80") : url.port;
    const std::string where = *proxy ? fmt::format("{}:{}", (*proxy)->host, (*proxy)->port)
                                     : fmt::format("{}:{}", url.host, port);
    const DialPlan plan{.host = url.host,
                        .port = port,
                        .proxy = *proxy,
                        .tunnel = !absoluteForm,
                        .deadPeer = limits_.deadPeer,
                        .starting = [&](DialStep step) {
                          if (step == DialStep::kConnect) {
                            watchdog.Arm(limits_.connect, fmt::format("dial tcp {}: no connection within {} s",
                                                                      where, limits_.connect.count()));
                          } else {
                            watchdog.Arm(limits_.tlsHandshake, fmt::format("tls: no handshake within {} s",
                                                                           limits_.tlsHandshake.count()));
                          }
                        }};
    if (auto dialled = co_await Dial(stream, plan); !dialled) {
      co_return fail(timedOutOr(dialled.error().text));
    }

    const std::string stalled = fmt::format("nothing sent or received for {} s", limits_.stalled.count());
    const auto write = [&](net::const_buffer data) -> net::awaitable<void> {
      watchdog.Arm(limits_.stalled, stalled);
      co_await net::async_write(stream, data, token);
    };
    const auto readSome = [&](net::mutable_buffer into) -> net::awaitable<std::size_t> {
      watchdog.Arm(limits_.stalled, stalled);
      co_return co_await stream.async_read_some(into, token);
    };

    // The head and the first bytes of the body go in one write; the rest follows in blocks.
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", hop.post ? "POST" : "GET",
                                   absoluteForm ? hop.url : url.target, url.Authority(), BOOST_BEAST_VERSION_STRING);
    if (absoluteForm && (*proxy)->username) head += "Proxy-Authorization: " + ProxyAuthorization(**proxy) + "\r\n";
    if (hop.post) {
      head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", request_.contentType, request_.contentLength);
    }
    head += "Connection: close\r\n\r\n";
    std::vector<char> block(std::max(kBlockBytes, head.size()));
    std::memcpy(block.data(), head.data(), head.size());
    std::size_t filled = head.size();
    const std::unique_ptr<PostBodyReader> body = hop.post ? request_.openBody() : nullptr;
    std::optional<std::string> sendError;
    for (bool more = true; more;) {
      if (hop.post) {
        while (filled < block.size()) {
          auto got = body->Read(std::span(block).subspan(filled));
          // The body goes no further: the connection ends with it cut short, so no peer takes it as whole.
          if (!got) co_return fail(got.error().text, Kind::kChanged);
          if (*got == 0) break;
          filled += *got;
        }
      }
      more = filled == block.size();
      co_await write(net::buffer(block.data(), filled));
      if (ec) {
        sendError = timedOutOr("write: " + ec.message());
        break;
      }
      filled = 0;
    }

    // The response, also after a failed send: a server may answer before it has read the whole body (413)
    // and then close. Interim answers (100 Continue) are passed over.
    std::optional<http::response_parser<http::string_body>> parser;
    boost::beast::flat_buffer buffer;
    for (bool final = false; !final;) {
      parser.emplace();
      parser->eager(true);
      while (!parser->is_done()) {
        if (buffer.size() > 0) {
          error_code parsed;
          const std::size_t used = parser->put(buffer.data(), parsed);
          buffer.consume(used);
          if (parsed && parsed != http::error::need_more) {
            co_return fail(sendError.value_or("read: malformed HTTP response: " + parsed.message()));
          }
          // Parsed without wanting more: the rest of the buffer is parsed next.
          if (!parsed && used > 0) continue;
        }
        const std::size_t got = co_await readSome(buffer.prepare(kReadBytes));
        if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
          // Beast's parser takes an end before any byte for a complete message.
          error_code parsed = parser->got_some() ? error_code() : http::error::partial_message;
          if (!parsed) parser->put_eof(parsed);
          if (parsed) co_return fail(sendError.value_or("read: the connection ended before the whole response"));
          break;
        }
        if (ec) co_return fail(sendError.value_or(timedOutOr("read: " + ec.message())));
        buffer.commit(got);
      }
      const unsigned status = parser->get().result_int();
      final = status < 100 || status >= 200 || status == 101;
    }
    HttpResponse response;
    response.status = parser->get().result_int();
    for (const auto& field : parser->get()) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(parser->get().body());
    co_return response;
  }

  const PostRequest& request_;
  const HttpPostLimits& limits_;
  net::io_context io_{1};
  Result<HttpResponse> outcome_;
};

}  // namespace

Result<HttpResponse> PostOnce(const PostRequest& request, const HttpPostLimits& limits) {
  return Attempt(request, limits).Run();
}

}  // namespace velto
