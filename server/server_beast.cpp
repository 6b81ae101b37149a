// The network side of the reference backend in Beast's callback style, after Beast's advanced server
// example: a listener, an HTTP session per connection that reads requests one after another, and a
// WebSocket session per upgraded connection. Every handler runs on the one I/O thread.
#include <openssl/crypto.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <optional>

#include "base/log.hpp"
#include "server/api.hpp"
#include "server/server.hpp"

namespace velto::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Request = http::request<http::string_body>;

// A WebSocket peer that lets this many messages pile up unsent is dropped (a console's page reconnects and
// starts over from a fresh snapshot).
constexpr std::size_t kMaxQueuedMessages = 1000;
// Changes for the consoles are gathered for this long and sent as one message.
constexpr auto kConsoleBatch = 100ms;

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

template <class Stream>
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, PeerEvents events) : ws_(std::move(stream)), events_(std::move(events)) {}

  void Start(const Request& request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 << 20);
    ws_.text(true);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code error) {
      if (error) return;
      self->events_.opened(self);
      self->Read();
    });
  }

  void Send(std::shared_ptr<const std::string> text) override {
    if (closed_) return;
    if (queue_.size() >= kMaxQueuedMessages) {
      VELTO_LOG("dropping a connection that does not read what is sent to it");
      Close();
      return;
    }
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) Write();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->Close();
        self->events_.closed();
        return;
      }
      self->events_.message(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }

  // One write in flight; the queue's front is the message being written.
  void Write() {
    ws_.async_write(asio::buffer(*queue_.front()), [self = this->shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->Close();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<Stream> ws_;
  PeerEvents events_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
};

bool SameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A page of another site may open a WebSocket to this server too: only the console's own page may watch.
bool SameOrigin(const Request& request) {
  const std::string_view origin = request[http::field::origin];
  if (origin.empty()) return true;  // not a browser
  const std::string host(request[http::field::host]);
  return origin == "http://" + host || origin == "https://" + host;
}

// What the HTTP sessions ask of the server.
class Routes {
 public:
  virtual ~Routes() = default;
  virtual HttpAnswer Handle(const Request& request) = 0;
  // Why an upgrade request is refused, or nothing when it may go ahead.
  virtual std::optional<HttpAnswer> Refusal(const Request& request) = 0;
  // The events of the WebSocket session that an accepted upgrade request opens.
  virtual PeerEvents Events(const Request& request) = 0;
};

template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream stream, Routes& routes) : stream_(std::move(stream)), routes_(routes) {}

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(kMaxRequestBytes);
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
    if (target.substr(0, target.find('?')) == kUploadPath) parser_->body_limit(kMaxUploadBytes);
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
    if (websocket::is_upgrade(request)) {
      if (auto refusal = routes_.Refusal(request)) return Write(*refusal, request.version(), false);
      auto session = std::make_shared<WsSession<Stream>>(std::move(stream_), routes_.Events(request));
      session->Start(request);
      return;
    }
    const HttpAnswer answer = routes_.Handle(request);
    Write(answer, request.version(), request.keep_alive());
  }

  void Write(const HttpAnswer& answer, unsigned version, bool keepAlive) {
    if (!answer.file.empty()) {
      auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
      beast::error_code error;
      response->body().open(answer.file.c_str(), beast::file_mode::scan, error);
      if (!error) return Send(response, answer.contentType, keepAlive);
      return Write(Problem(500, "the file can't be read: " + error.message()), version, keepAlive);
    }
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status),
                                                                       version, answer.body);
    Send(response, answer.contentType, keepAlive);
  }

  template <class Response>
  void Send(std::shared_ptr<Response> response, const std::string& contentType, bool keepAlive) {
    response->set(http::field::server, "velto-backend");
    response->set(http::field::content_type, contentType);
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
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    }
  }

  Stream stream_;
  Routes& routes_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class BeastServer final : public Server, public AgentLinks, public Routes {
 public:
  explicit BeastServer(const ServerOptions& options)
      : options_(options), store_(options.dataFolder), acceptor_(io_), flushTimer_(io_) {
    store_.Observe([this](json::object change) { Changed(std::move(change)); });
  }

  Status Open() {
    if (!options_.certFile.empty()) {
      tls_.emplace(asio::ssl::context::tls_server);
      beast::error_code error;
      tls_->use_certificate_chain_file(options_.certFile, error);
      if (!error) tls_->use_private_key_file(options_.keyFile, asio::ssl::context::pem, error);
      if (error) return Fail("certificate " + options_.certFile + " or key " + options_.keyFile + ": " + error.message());
    }
    beast::error_code error;
    const auto address = asio::ip::make_address(options_.address, error);
    if (error) return Fail("address " + options_.address + ": " + error.message());
    const tcp::endpoint endpoint(address, options_.port);
    if (acceptor_.open(endpoint.protocol(), error); !error) {
      acceptor_.set_option(asio::socket_base::reuse_address(true), error);
      acceptor_.bind(endpoint, error);
    }
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return Fail("listen on " + options_.address + ":" + std::to_string(options_.port) + ": " + error.message());
    return {};
  }

  std::uint16_t Port() const override { return acceptor_.local_endpoint().port(); }

  void Run() override {
    asio::signal_set signals(io_, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code, int) {
      acceptor_.close();
      for (auto& [id, peer] : agents_) {
        if (auto open = peer.lock()) open->Close();
      }
      for (auto& peer : consoles_) {
        if (auto open = peer.lock()) open->Close();
      }
      io_.stop();
    });
    Accept();
    io_.run();
  }

  bool SendToAgent(const std::string& agentID, std::string text) override {
    const auto found = agents_.find(agentID);
    const auto peer = found == agents_.end() ? nullptr : found->second.lock();
    if (!peer) return false;
    peer->Send(std::make_shared<const std::string>(std::move(text)));
    return true;
  }

  HttpAnswer Handle(const Request& request) override {
    HttpAnswer answer = Answer(store_, *this, {request.method_string(), request.target(),
                                               request[http::field::content_type], request.body()});
    // Uploads, jobs and commands are logged with their outcome, and so is every refusal.
    if (answer.status >= 400 || request.method() == http::verb::post) {
      VELTO_LOG("{} {}: {} {}", request.method_string(), request.target(), answer.status, answer.body);
    }
    return answer;
  }

  std::optional<HttpAnswer> Refusal(const Request& request) override {
    const Target target = SplitTarget(request.target());
    if (target.path == "/ws/velto") {
      const auto token = target.query.find("api-token");
      if (token == target.query.end() || !SameSecret(token->second, options_.token)) {
        VELTO_LOG("refused an agent connection: wrong or missing api-token");
        return Problem(401, "invalid api-token");
      }
      const auto agentID = target.query.find("agent-id");
      if (agentID == target.query.end() || agentID->second.empty()) return Problem(400, "no agent-id");
      return std::nullopt;
    }
    if (target.path == "/ws/console") {
      if (!SameOrigin(request)) return Problem(403, "foreign origin");
      return std::nullopt;
    }
    return Problem(404, "not found");
  }

  PeerEvents Events(const Request& request) override {
    const Target target = SplitTarget(request.target());
    if (target.path == "/ws/console") return ConsoleEvents();
    return AgentEvents(target.query);
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (!acceptor_.is_open()) return;
      if (error) {
        // Out of descriptors, most likely: wait a moment instead of spinning on the failure.
        VELTO_LOG("accept: {}", error.message());
        auto pause = std::make_shared<asio::steady_timer>(io_, 100ms);
        pause->async_wait([this, pause](beast::error_code) { Accept(); });
        return;
      }
      Serve(std::move(socket));
      Accept();
    });
  }

  void Serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!tls_) {
      std::make_shared<HttpSession<beast::tcp_stream>>(std::move(stream), *this)->ReadHeader();
      return;
    }
    auto secure = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *tls_);
    beast::get_lowest_layer(*secure).expires_after(30s);
    secure->async_handshake(asio::ssl::stream_base::server, [this, secure](beast::error_code error) {
      if (error) return;
      std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(std::move(*secure), *this)->ReadHeader();
    });
  }

  PeerEvents AgentEvents(std::map<std::string, std::string> query) {
    const std::string agentID = query.at("agent-id");
    auto connection = std::make_shared<std::uint64_t>(0);
    auto self = std::make_shared<std::weak_ptr<Peer>>();
    return {
        .opened =
            [this, agentID, query, connection, self](std::shared_ptr<Peer> peer) {
              *self = peer;
              agents_[agentID] = peer;
              *connection = store_.AgentConnected(query);
              VELTO_LOG("agent {} connected", agentID);
            },
        .message =
            [this, agentID](const std::string& text) {
              if (auto stored = store_.AgentMessage(agentID, text); !stored) {
                VELTO_LOG("agent {}: {}", agentID, stored.error().text);
              }
            },
        .closed =
            [this, agentID, connection, self] {
              store_.AgentDisconnected(agentID, *connection);
              // A newer connection of the agent may have replaced this one already.
              if (const auto current = agents_.find(agentID);
                  current != agents_.end() && current->second.lock() == self->lock()) {
                agents_.erase(current);
              }
              VELTO_LOG("agent {} disconnected", agentID);
            },
    };
  }

  PeerEvents ConsoleEvents() {
    return {
        .opened =
            [this](std::shared_ptr<Peer> peer) {
              const json::object snapshot{
                  {"type", "snapshot"}, {"agents", store_.AgentsView()}, {"runs", store_.RunsView()}};
              peer->Send(std::make_shared<const std::string>(json::serialize(snapshot)));
              consoles_.push_back(peer);
            },
        .message = [](const std::string&) {},
        .closed = [] {},
    };
  }

  void Changed(json::object change) {
    std::erase_if(consoles_, [](const std::weak_ptr<Peer>& peer) { return peer.expired(); });
    if (consoles_.empty()) return;
    pending_.push_back(std::move(change));
    if (flushArmed_) return;
    flushArmed_ = true;
    flushTimer_.expires_after(kConsoleBatch);
    flushTimer_.async_wait([this](beast::error_code) {
      flushArmed_ = false;
      const auto text = std::make_shared<const std::string>(
          json::serialize(json::object{{"type", "changes"}, {"items", std::move(pending_)}}));
      pending_ = json::array();
      for (const auto& console : consoles_) {
        if (auto open = console.lock()) open->Send(text);
      }
    });
  }

  asio::io_context io_{1};
  ServerOptions options_;
  Store store_;
  std::optional<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::map<std::string, std::weak_ptr<Peer>> agents_;  // the current connection of each agent
  std::vector<std::weak_ptr<Peer>> consoles_;
  json::array pending_;  // changes not yet sent to the consoles
  asio::steady_timer flushTimer_;
  bool flushArmed_ = false;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options) {
  auto server = std::make_unique<BeastServer>(options);
  if (auto opened = server->Open(); !opened) return std::unexpected(opened.error());
  return server;
}

}  // namespace velto::server
