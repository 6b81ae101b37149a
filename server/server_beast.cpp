// The network side of the reference backend in Beast's callback style, after Beast's advanced server
// example: a listener that hands each connection to an HTTP session (session.hpp), the routes that the
// sessions ask, and the agents' and consoles' WebSocket sessions. Every handler runs on the one I/O thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <optional>

#include "base/log.hpp"
#include "base/random.hpp"
#include "server/access.hpp"
#include "server/api.hpp"
#include "server/server.hpp"
#include "server/session.hpp"

namespace velto::server {

namespace {

namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Changes for the consoles are gathered for this long and sent as one message.
constexpr auto kConsoleBatch = 100ms;

// A page of another site may open a WebSocket to this server too: only the console's own page may watch.
bool SameOrigin(const Request& request) {
  const std::string_view origin = request[http::field::origin];
  if (origin.empty()) return true;  // not a browser
  const std::string host(request[http::field::host]);
  return origin == "http://" + host || origin == "https://" + host;
}

class BeastServer final : public Server, public AgentLinks, public Routes {
 public:
  explicit BeastServer(const ServerOptions& options)
      : options_(options), store_(options.dataFolder, options.maxRunBytes), acceptor_(io_), flushTimer_(io_) {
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
    // The session cookie's value.
    VELTO_TRY_ASSIGN(std::string session, RandomHex(32));
    access_.emplace(options_.consoleToken, std::move(session), options_.address, Port(), options_.publicNames);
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

  std::uint64_t BodyLimit(std::string_view path) override {
    return path == kUploadPath ? std::min<std::uint64_t>(kMaxUploadBytes, options_.maxRunBytes) : kMaxRequestBytes;
  }

  HttpAnswer Handle(const Request& request) override {
    const Target target = SplitTarget(request.target());
    const HttpAnswer answer = Respond(request, target);
    // Uploads, jobs and commands are logged with their outcome, and so is every refusal; a login by its path
    // alone, since its query is the console's secret.
    if (answer.status >= 400 || request.method() == http::verb::post) {
      const std::string_view shown = target.path == "/login" ? target.path : std::string_view(request.target());
      VELTO_LOG("{} {}: {} {}", request.method_string(), shown, answer.status, answer.body);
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
      if (auto refused = Refused(request, target.path)) return refused;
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
  // A browser request's refusal by the Host check or the login; the agents' routes pass.
  std::optional<HttpAnswer> Refused(const Request& request, std::string_view path) const {
    if (ConsoleAccess::AgentRoute(path)) return std::nullopt;
    return access_->Refusal(path, request[http::field::host], request[http::field::cookie]);
  }

  HttpAnswer Respond(const Request& request, const Target& target) {
    if (auto refused = Refused(request, target.path)) return std::move(*refused);
    if (target.path == "/login") {
      const auto token = target.query.find("token");
      return access_->Login(token == target.query.end() ? "" : token->second);
    }
    // The console names no icon; browsers ask anyway.
    if (target.path == "/favicon.ico") return {204, "text/plain", "", {}, {}};
    return Answer(store_, *this, {request.method_string(), request.target(), request[http::field::content_type],
                                  request.body()});
  }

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
    if (tls_) return ServeHttps(beast::tcp_stream(std::move(socket)), *tls_, *this);
    ServeHttp(beast::tcp_stream(std::move(socket)), *this);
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
  std::optional<ConsoleAccess> access_;  // made once the port is known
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
  VELTO_TRY(server->Open());
  return server;
}

}  // namespace velto::server
