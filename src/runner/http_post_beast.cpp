// The POST's network side: one private io_context run on the calling thread, one connection per hop. The
// request head is written by hand and the response read through Beast's parser fed from plain reads, so
// that no HTTP template is built twice, once for TCP and once for TLS.
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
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

#include "backend/proxy.hpp"
#include "backend/proxy_tunnel.hpp"
#include "backend/url.hpp"
#include "runner/http_post.hpp"

namespace velto {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Kind = PostFailure::Kind;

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
  Watchdog(net::io_context& io, tcp::socket& socket, tcp::resolver& resolver)
      : timer_(io), target_(std::make_shared<Target>(Target{&socket, &resolver, {}})) {}
  ~Watchdog() { target_->socket = nullptr; }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on the step named what (as the error will name it) may take bound.
  void Arm(std::chrono::steady_clock::duration bound, std::string what) {
    timer_.expires_after(bound);
    timer_.async_wait([target = target_, what = std::move(what)](error_code ec) {
      if (ec || target->socket == nullptr) return;
      target->fired = what;
      target->resolver->cancel();
      error_code ignored;
      target->socket->close(ignored);
    });
  }
  // The step that outlasted its bound, if one did.
  const std::optional<std::string>& Fired() const { return target_->fired; }

 private:
  struct Target {
    tcp::socket* socket;
    tcp::resolver* resolver;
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
  Attempt(const UploadRequest& request, const HttpPostLimits& limits) : request_(request), limits_(limits) {}

  std::expected<HttpResponse, PostFailure> Run() {
    net::co_spawn(io_, Hops(), [this](std::exception_ptr thrown) {
      if (thrown) outcome_ = std::unexpected(PostFailure{Error{"Post: the attempt failed unexpectedly"}});
    });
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
        outcome_ = Failure(hop, fmt::format("stopped after {} redirects", kMaxRedirects), Kind::kNoResponse);
        co_return;
      }
      // The URL parsed when the hop was dialled.
      hop = {ResolveLocation(*ParseUrl(hop.url), location), hop.post && (status == 307 || status == 308)};
    }
  }

  static std::unexpected<PostFailure> Failure(const Hop& hop, std::string text, Kind kind) {
    const char* method = hop.post ? "Post" : "Get";
    return std::unexpected(PostFailure{Error{fmt::format("{} \"{}\": {}", method, hop.url, text)}, kind});
  }

  // One request and its response, on a connection of its own.
  net::awaitable<std::expected<HttpResponse, PostFailure>> Exchange(const Hop& hop) {
    const auto fail = [&](std::string text, Kind kind = Kind::kNoResponse) {
      return Failure(hop, std::move(text), kind);
    };
    if (auto usable = CheckUploadURL(hop.url); !usable) co_return fail(usable.error().text, Kind::kUnusable);
    const Url url = *ParseUrl(hop.url);
    auto proxy = ProxyFor(url);
    if (!proxy) co_return fail(proxy.error().text, Kind::kUnusable);
    const bool secure = url.scheme == "https";
    const std::string port = url.port.empty() ? (secure ? "443" : "80") : url.port;
    // Through an HTTP proxy, plain http goes as an absolute-form request; everything else through a tunnel.
    const bool absoluteForm = *proxy && !secure && (*proxy)->kind == Proxy::Kind::kHttpConnect;
    const std::string& dialHost = *proxy ? (*proxy)->host : url.host;
    const std::string& dialPort = *proxy ? (*proxy)->port : port;

    tcp::socket socket(io_);
    tcp::resolver resolver(io_);
    std::optional<ssl::context> tlsContext;
    std::optional<ssl::stream<tcp::socket&>> tls;
    Watchdog watchdog(io_, socket, resolver);
    error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    const auto timedOutOr = [&](std::string text) { return watchdog.Fired() ? *watchdog.Fired() : std::move(text); };

    const std::string where = fmt::format("{}:{}", dialHost, dialPort);
    watchdog.Arm(limits_.connect,
                 fmt::format("dial tcp {}: no connection within {} s", where, limits_.connect.count()));
    const auto endpoints = co_await resolver.async_resolve(dialHost, dialPort, token);
    if (ec) co_return fail(timedOutOr(fmt::format("dial tcp: lookup {}: {}", dialHost, ec.message())));
    co_await net::async_connect(socket, endpoints, token);
    if (ec) co_return fail(timedOutOr(fmt::format("dial tcp {}: {}", where, ec.message())));
    socket.set_option(tcp::no_delay(true), ec);
    if (*proxy && !absoluteForm) {
      if (auto error = co_await OpenTunnel(socket, **proxy, url.host, port)) co_return fail(timedOutOr(*error));
    }

    if (secure) {
      tlsContext.emplace(ssl::context::tls_client);
      tlsContext->set_default_verify_paths(ec);
      if (ec) co_return fail("tls: cannot load the trusted roots: " + ec.message());
      tlsContext->set_verify_mode(ssl::verify_peer);
      tls.emplace(socket, *tlsContext);
      if (!IsIpLiteral(url.host) && SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str()) != 1) {
        co_return fail("tls: cannot set the server name " + url.host);
      }
      tls->set_verify_callback(ssl::host_name_verification(url.host));
      watchdog.Arm(limits_.tlsHandshake, fmt::format("tls: no handshake within {} s", limits_.tlsHandshake.count()));
      co_await tls->async_handshake(ssl::stream_base::client, token);
      if (ec) co_return fail(timedOutOr("tls: " + ec.message()));
    }

    const std::string stalled = fmt::format("nothing sent or received for {} s", limits_.stalled.count());
    const auto write = [&](net::const_buffer data) -> net::awaitable<void> {
      watchdog.Arm(limits_.stalled, stalled);
      if (tls) {
        co_await net::async_write(*tls, data, token);
      } else {
        co_await net::async_write(socket, data, token);
      }
    };
    const auto readSome = [&](net::mutable_buffer into) -> net::awaitable<std::size_t> {
      watchdog.Arm(limits_.stalled, stalled);
      // Not a conditional expression: GCC 12 runs the wrong branch's co_await in one.
      if (tls) co_return co_await tls->async_read_some(into, token);
      co_return co_await socket.async_read_some(into, token);
    };

    // The head and the first bytes of the body go in one write; the rest follows in blocks.
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", hop.post ? "POST" : "GET",
                                   absoluteForm ? hop.url : url.target, url.Authority(), BOOST_BEAST_VERSION_STRING);
    if (absoluteForm && (*proxy)->username) head += "Proxy-Authorization: " + ProxyAuthorization(**proxy) + "\r\n";
    if (hop.post) {
      head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", request_.contentType, request_.ContentLength());
    }
    head += "Connection: close\r\n\r\n";
    std::vector<char> block(std::max(kBlockBytes, head.size()));
    std::memcpy(block.data(), head.data(), head.size());
    std::size_t filled = head.size();
    FormBodyReader body(request_);
    std::optional<std::string> sendError;
    for (bool more = true; more;) {
      if (hop.post) {
        while (filled < block.size()) {
          auto got = body.Read(std::span(block).subspan(filled));
          // The body goes no further: the connection ends with it cut short, so no peer takes it as whole.
          if (!got) co_return fail(got.error().text, Kind::kBodyChanged);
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

  const UploadRequest& request_;
  const HttpPostLimits& limits_;
  net::io_context io_{1};
  std::expected<HttpResponse, PostFailure> outcome_;
};

}  // namespace

std::expected<HttpResponse, PostFailure> PostOnce(const UploadRequest& request, const HttpPostLimits& limits) {
  return Attempt(request, limits).Run();
}

}  // namespace velto
