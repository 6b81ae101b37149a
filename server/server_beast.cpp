// The network side of the reference backend in Beast's callback style, after Beast's advanced server
// example: a listener that hands each connection to an HTTP session (session.hpp), the routes that the
// sessions ask, and the agents' and consoles' WebSocket sessions. Every handler runs on the one I/O thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "base/log.hpp"
#include "server/access.hpp"
#include "server/api.hpp"
#include "server/server.hpp"
#include "server/session.hpp"

namespace velto::server {

namespace {

namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Changes for the consoles are gathered for this long, or up to about this many bytes, and sent as one message.
constexpr auto kConsoleBatch = 100ms;
constexpr std::size_t kConsoleBatchBytes = 256 << 10;
// Uploads whose files are written at once; more wait, unread, for one of them to end, for so long at most. An
// upload takes its place once its fields named a run that this backend sent, so that clients that name none
// never hold one.
constexpr std::size_t kUploadsAtOnce = 4;
constexpr auto kUploadWait = 10min;
// The connections that have not become a WebSocket yet (requests, uploads, handshakes) take at most this
// many of the places, so that agents and consoles always find one.
constexpr std::size_t kMaxHttpConnections = 64;
// The descriptors kept out of the connections' count: the listener, the data folder's files, the log.
constexpr std::size_t kSpareDescriptors = 32;
// A failing accept is logged this often at most.
constexpr auto kAcceptLogEvery = 1min;

// The descriptors the process may open, raised to the most it is allowed.
std::size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 16));
}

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
    maxConnections_ = std::max<std::size_t>(DescriptorLimit(), 2 * kSpareDescriptors) - kSpareDescriptors;
    if (error) return Fail("listen on " + options_.address + ":" + std::to_string(options_.port) + ": " + error.message());
    access_.emplace(options_.consoleToken, options_.address, Port(), options_.publicNames, tls_.has_value());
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
    // An upload's body is not held, but what is announced past the bound is refused before it is read.
    return path == kUploadPath ? std::min<std::uint64_t>(kMaxUploadBytes, options_.maxRunBytes) : kMaxRequestBytes;
  }

  HttpAnswer Handle(const Request& request) override {
    const Target target = SplitTarget(request.target());
    const HttpAnswer answer = Respond(request, target);
    // Uploads, jobs and commands are logged with their outcome, and so is every refusal; a login by its path
    // alone, since its query is the console's secret.
    if (answer.status >= 400 || request.method() == http::verb::post) Log(request.base(), answer);
    return answer;
  }

  std::expected<std::unique_ptr<Upload>, HttpAnswer> BeginUpload(const http::request_header<>& head) override {
    auto upload = Upload::Start(store_, head[http::field::content_type]);
    if (!upload) {
      const HttpAnswer refusal = Problem(400, "upload refused: " + upload.error().text);
      Log(head, refusal);
      return std::unexpected(refusal);
    }
    return std::move(*upload);
  }

  void TakeUploadPlace(std::function<void(std::expected<std::shared_ptr<void>, HttpAnswer>)> go) override {
    if (uploadsGoing_ < kUploadsAtOnce) return go(Place());
    auto timer = std::make_shared<asio::steady_timer>(io_, kUploadWait);
    auto waiting = std::make_shared<std::function<void()>>();
    *waiting = [this, go, timer] {
      timer->cancel();
      go(Place());
    };
    uploadWaiters_.push_back(waiting);
    timer->async_wait([this, go, waiting](beast::error_code error) {
      const auto at = std::find(uploadWaiters_.begin(), uploadWaiters_.end(), waiting);
      if (error || at == uploadWaiters_.end()) return;  // it went ahead
      uploadWaiters_.erase(at);
      go(std::unexpected(Problem(503, "upload refused: the backend is busy with other uploads; try again")));
    });
  }

  HttpAnswer EndUpload(const http::request_header<>& head,
                       const std::expected<std::string, UploadRefusal>& outcome) override {
    HttpAnswer answer = Json(200, json::object{{"stored", outcome.value_or("")}});
    if (!outcome) {
      const UploadRefusal& refusal = outcome.error();
      answer = Problem(refusal.status, (refusal.status == 500 ? "upload not stored: " : "upload refused: ") + refusal.text);
    }
    Log(head, answer);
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
  // Uploads, jobs and commands are logged with their outcome, and so is every refusal. The login's query is
  // the console's secret and the agents' route's holds their token: both are shown by their paths alone.
  static void Log(const http::request_header<>& head, const HttpAnswer& answer) {
    const std::string_view target = head.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view shown = path == "/login" || path == "/ws/velto" ? path : target;
    VELTO_LOG("{} {}: {} {}", head.method_string(), shown, answer.status, answer.body);
  }

  // A place among the uploads whose files are being written, given back when the upload ends, however it
  // ends; the next one waiting then goes ahead.
  std::shared_ptr<void> Place() {
    ++uploadsGoing_;
    return std::shared_ptr<void>(nullptr, [this](void*) {
      --uploadsGoing_;
      asio::post(io_, [this] {
        if (uploadWaiters_.empty() || uploadsGoing_ >= kUploadsAtOnce) return;
        const auto next = uploadWaiters_.front();
        uploadWaiters_.pop_front();
        (*next)();
      });
    });
  }

  // A place for a new connection: when the connections that are not WebSockets yet, or all of them, take
  // what they may, the oldest of those not yet a WebSocket is ended to make room; nullptr when there is none.
  SeatHandle TakeSeat() {
    std::erase_if(seats_, [](const std::weak_ptr<Seat>& seat) { return seat.expired(); });
    const auto http = std::count_if(seats_.begin(), seats_.end(), [](const std::weak_ptr<Seat>& seat) {
      const auto held = seat.lock();
      return held && !held->webSocket;
    });
    if (static_cast<std::size_t>(http) >= kMaxHttpConnections || seats_.size() >= maxConnections_) {
      const auto oldest = std::find_if(seats_.begin(), seats_.end(), [](const std::weak_ptr<Seat>& seat) {
        const auto held = seat.lock();
        return held && !held->webSocket && held->close;
      });
      if (oldest == seats_.end()) return nullptr;
      const auto held = oldest->lock();
      seats_.erase(oldest);
      held->close();
    }
    auto seat = std::make_shared<Seat>();
    seats_.push_back(seat);
    return seat;
  }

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
    if (target.path == "/logout") {
      if (request.method() != http::verb::post) return Problem(405, "use POST");
      return access_->Logout(request[http::field::cookie]);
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
        // Out of descriptors, most likely: wait a moment instead of spinning on the failure, and say so once
        // a minute at most.
        if (const auto now = std::chrono::steady_clock::now(); now >= acceptLogAt_) {
          VELTO_LOG("accept: {}{}", error.message(),
                    acceptFailures_ > 0 ? fmt::format(" ({} more failures since the last line)", acceptFailures_) : "");
          acceptLogAt_ = now + kAcceptLogEvery;
          acceptFailures_ = 0;
        } else {
          ++acceptFailures_;
        }
        auto pause = std::make_shared<asio::steady_timer>(io_, 100ms);
        pause->async_wait([this, pause](beast::error_code) { Accept(); });
        return;
      }
      Serve(std::move(socket));
      Accept();
    });
  }

  void Serve(tcp::socket socket) {
    SeatHandle seat = TakeSeat();
    if (!seat) return;  // every place is an agent's or a console's: the connection ends here
    if (tls_) return ServeHttps(beast::tcp_stream(std::move(socket)), *tls_, *this, std::move(seat));
    ServeHttp(beast::tcp_stream(std::move(socket)), *this, std::move(seat));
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
    // A line's change is its text and a hundred bytes or so; the rest are few.
    const json::value* text = change.if_contains("text");
    pendingBytes_ += (text != nullptr && text->is_string() ? text->get_string().size() : 1024) + 128;
    pending_.push_back(std::move(change));
    // A batch goes at once when it is large, so that no console message is more than about that.
    if (pendingBytes_ >= kConsoleBatchBytes) return FlushChanges();
    if (flushArmed_) return;
    flushArmed_ = true;
    flushTimer_.expires_after(kConsoleBatch);
    flushTimer_.async_wait([this](beast::error_code error) {
      if (!error) FlushChanges();
    });
  }

  void FlushChanges() {
    if (flushArmed_) {
      flushArmed_ = false;
      flushTimer_.cancel();
    }
    if (pending_.empty()) return;
    const auto text = std::make_shared<const std::string>(
        json::serialize(json::object{{"type", "changes"}, {"items", std::move(pending_)}}));
    pending_ = json::array();
    pendingBytes_ = 0;
    for (const auto& console : consoles_) {
      if (auto open = console.lock()) open->Send(text);
    }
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
  std::size_t pendingBytes_ = 0;  // about what they take
  std::deque<std::weak_ptr<Seat>> seats_;  // of every connection, oldest first
  std::size_t maxConnections_ = 0;
  std::size_t uploadsGoing_ = 0;
  std::deque<std::shared_ptr<std::function<void()>>> uploadWaiters_;
  std::chrono::steady_clock::time_point acceptLogAt_;
  std::uint64_t acceptFailures_ = 0;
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
