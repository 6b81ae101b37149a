#include "health/metrics_listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "health/health_report.hpp"

namespace velto {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxClients = 4;
constexpr std::chrono::seconds kClientTime{5};  // for the whole exchange: the request, the answer, the end
constexpr std::uint32_t kRequestLimit = 8192;
constexpr std::chrono::minutes kAcceptErrorEvery{1};  // the least time between two logged accept errors

// One client's exchange: a request without a body read within the client's time, one answer, the end.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(tcp::socket socket, std::atomic<std::size_t>& clients) : stream_(std::move(socket)), clients_(clients) {
    parser_.header_limit(kRequestLimit);
  }
  ~Exchange() { --clients_; }

  void Run() {
    stream_.expires_after(kClientTime);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code failed, std::size_t) { self->Answer(failed); });
  }

 private:
  void Answer(beast::error_code failed) {
    // A client that went or ran out of time gets nothing; a request that can't be read gets 400.
    if (failed == http::error::end_of_stream || failed == beast::error::timeout || failed == asio::error::eof ||
        failed == asio::error::connection_reset) {
      return;
    }
    const auto& request = parser_.get();
    response_.version(11);
    response_.keep_alive(false);
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    if (failed) {
      Reply(http::status::bad_request, "bad request\n");
    } else if (request.target() != "/health" && request.target() != "/metrics") {
      Reply(http::status::not_found, "not found\n");
    } else if (request.method() != http::verb::get) {
      response_.set(http::field::allow, "GET");
      Reply(http::status::method_not_allowed, "method not allowed\n");
    } else if (request.target() == "/health") {
      HealthReport health = Health(std::chrono::system_clock::now());
      response_.set(http::field::content_type, "application/json");
      Reply(health.healthy ? http::status::ok : http::status::service_unavailable, std::move(health.body));
    } else {
      response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      Reply(http::status::ok, MetricsText());
    }
  }

  void Reply(http::status status, std::string body) {
    response_.result(status);
    response_.body() = std::move(body);
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kRequestLimit};
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> response_;
  std::atomic<std::size_t>& clients_;
};

class Listener final : public MetricsListener {
 public:
  Listener() = default;
  ~Listener() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const override { return address_; }

  // Listens on endpoint and starts serving; the error when it can't listen.
  beast::error_code Serve(const tcp::endpoint& endpoint) {
    beast::error_code failed;
    acceptor_.open(endpoint.protocol(), failed);
    if (!failed) acceptor_.set_option(tcp::acceptor::reuse_address(true), failed);
    if (!failed) acceptor_.bind(endpoint, failed);
    if (!failed) acceptor_.listen(asio::socket_base::max_listen_connections, failed);
    if (failed) return failed;
    address_ = Text(acceptor_.local_endpoint());
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  static std::string Text(const tcp::endpoint& endpoint) {
    const auto host = endpoint.address().to_string();
    return endpoint.address().is_v6() ? fmt::format("[{}]:{}", host, endpoint.port())
                                      : fmt::format("{}:{}", host, endpoint.port());
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code failed, tcp::socket socket) {
      if (failed) {
        // Out of descriptors, say: logged now and then, tried again in a moment rather than at once.
        if (const auto now = std::chrono::steady_clock::now(); now >= nextAcceptLog_) {
          VELTO_LOG("Metrics listener: accept: {}", failed.message());
          nextAcceptLog_ = now + kAcceptErrorEvery;
        }
        retry_.expires_after(std::chrono::seconds(1));
        retry_.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      if (clients_ < kMaxClients) {
        ++clients_;
        std::make_shared<Exchange>(std::move(socket), clients_)->Run();
      }  // else the socket closes as it goes: a client past the few served at once
      Accept();
    });
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  std::string address_;
  std::atomic<std::size_t> clients_{0};
  std::chrono::steady_clock::time_point nextAcceptLog_{};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address) {
  const auto fail = [&](const std::string& why) {
    return Fail(fmt::format("metrics listener: can't listen on {}: {}", address, why));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("the address must be HOST:PORT");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  beast::error_code failed;
  const auto endpoints = resolver.resolve(host, address.substr(colon + 1), tcp::resolver::passive, failed);
  if (failed || endpoints.empty()) return fail(failed ? failed.message() : "no such host");
  auto listener = std::make_unique<Listener>();
  if (const auto refused = listener->Serve(endpoints.begin()->endpoint())) return fail(refused.message());
  return std::unique_ptr<MetricsListener>(std::move(listener));
}

}  // namespace velto
