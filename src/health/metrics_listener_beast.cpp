#include "health/metrics_listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/start_thread.hpp"
#include "health/health_report.hpp"
#include "health/host_names.hpp"

namespace velto {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Clients served at once: a newcomer past them takes the place of the oldest one that has not sent its
// request whole, so that clients that hold connections open or trickle bytes never keep a health check out.
constexpr std::size_t kMaxClients = 64;
// For the whole exchange: the request, the answer, the end. A health check on a loopback or a local network
// takes a millisecond of it.
constexpr std::chrono::seconds kClientTime{2};
constexpr std::uint32_t kRequestLimit = 8192;
constexpr std::chrono::minutes kAcceptErrorEvery{1};  // the least time between two logged accept errors
constexpr std::chrono::seconds kAcceptPause{1};       // after an accept error, before the next accept

// The answer to a request that came to local, or to one that could not be read (request null), as its bytes.
// Beast's parser and serializer are used without Beast's I/O, whose composed operations would weigh on the
// program's resident code for a listener that is mostly off.
std::string Answer(const http::request<http::empty_body>* request, const HostNames& names,
                   const sockaddr_storage& local) {
  http::response<http::string_body> response;
  response.version(11);
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  const auto reply = [&](http::status status, std::string body) {
    response.result(status);
    response.body() = std::move(body);
  };
  if (request == nullptr || request->find(http::field::host) == request->end()) {
    reply(http::status::bad_request, "bad request\n");
  } else if (!names.Allows((*request)[http::field::host], local)) {
    // Before anything else, so that a page that reached the listener under a name of its own learns nothing.
    reply(http::status::misdirected_request, "misdirected request: the Host names another server\n");
  } else if (request->target() != "/health" && request->target() != "/metrics") {
    reply(http::status::not_found, "not found\n");
  } else if (request->method() != http::verb::get && request->method() != http::verb::head) {
    response.set(http::field::allow, "GET, HEAD");
    reply(http::status::method_not_allowed, "method not allowed\n");
  } else if (request->target() == "/health") {
    HealthReport health = Health(std::chrono::system_clock::now());
    response.set(http::field::content_type, "application/json");
    reply(health.healthy ? http::status::ok : http::status::service_unavailable, std::move(health.body));
  } else {
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    reply(http::status::ok, MetricsText());
  }
  response.prepare_payload();
  std::string bytes;
  http::serializer<false, http::string_body> serializer(response);
  // HEAD is answered as GET is, with the length of the body that GET would have, but without the body.
  const bool headerAlone = request != nullptr && request->method() == http::verb::head;
  serializer.split(headerAlone);
  beast::error_code failed;
  do {
    serializer.next(failed, [&](beast::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  } while (!failed && !(headerAlone ? serializer.is_header_done() : serializer.is_done()));
  return bytes;
}

// One client: its request as it arrives, then its answer as it goes.
struct Client {
  Client(UniqueFd socket, const HostNames& allowed)
      : fd(std::move(socket)), names(allowed), deadline(Clock::now() + kClientTime) {
    socklen_t length = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) local.ss_family = AF_UNSPEC;
    parser.header_limit(kRequestLimit);
    parser.body_limit(0);
  }

  // Takes what the client sent; false once the client is done with (gone, or its answer fully sent).
  bool Read() {
    char buffer[4096];
    const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    // The parser takes a request's header whole: what came is kept until it is.
    pending.append(buffer, static_cast<std::size_t>(got));
    beast::error_code failed;
    pending.erase(0, parser.put(boost::asio::buffer(pending), failed));
    if (failed == http::error::need_more) return pending.size() <= kRequestLimit || Respond(nullptr);
    return Respond(failed || !parser.is_done() ? nullptr : &parser.get());
  }

  bool Respond(const http::request<http::empty_body>* request) {
    out = Answer(request, names, local);
    return Write();
  }

  // Sends what is left of the answer; false once all of it went, or the client went.
  bool Write() {
    while (sent < out.size()) {
      const ssize_t put = ::send(fd.Get(), out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put < 0) return errno == EAGAIN || errno == EINTR;
      sent += static_cast<std::size_t>(put);
    }
    ::shutdown(fd.Get(), SHUT_WR);
    return false;
  }

  UniqueFd fd;
  const HostNames& names;
  sockaddr_storage local{};  // the listener's end of the connection, which a Host may name
  Clock::time_point deadline;
  http::request_parser<http::empty_body> parser;
  std::string pending;  // what came of the request and the parser has not taken yet
  std::string out;      // the answer, once the request was read
  std::size_t sent = 0;
};

class Listener final : public MetricsListener {
 public:
  Listener(UniqueFd listening, std::string address, HostNames names)
      : listening_(std::move(listening)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        address_(std::move(address)),
        names_(std::move(names)) {}
  ~Listener() override {
    const std::uint64_t one = 1;
    static_cast<void>(::write(stop_.Get(), &one, sizeof one));
    if (thread_.joinable()) thread_.join();
  }
  // Starts serving on a thread of its own.
  Status StartServing() {
    VELTO_TRY_ASSIGN(thread_, StartThread("the metrics listener", [this] { Serve(); }));
    return {};
  }
  std::string Address() const override { return address_; }

 private:
  void Serve() {
    std::vector<std::unique_ptr<Client>> clients;
    Clock::time_point acceptAgain{}, nextAcceptLog{};
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(clients, [&](const auto& client) { return client->deadline <= now; });
      std::vector<pollfd> events{{stop_.Get(), POLLIN, 0}};
      if (now >= acceptAgain) events.push_back({listening_.Get(), POLLIN, 0});
      Clock::time_point wake = acceptAgain > now ? acceptAgain : now + kClientTime;
      for (const auto& client : clients) {
        events.push_back({client->fd.Get(), static_cast<short>(client->out.empty() ? POLLIN : POLLOUT), 0});
        wake = std::min(wake, client->deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (::poll(events.data(), events.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 &&
          errno != EINTR) {
        VELTO_LOG("Metrics listener: poll: {}; it stops", std::strerror(errno));
        return;
      }
      if (events[0].revents != 0) return;
      // The clients' events first: a client that is done with goes, and makes room for the next.
      const std::size_t first = events.size() - clients.size();
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (events[first + i].revents == 0) continue;
        Client& client = *clients[i];
        if (!(client.out.empty() ? client.Read() : client.Write())) clients.erase(clients.begin() + i);
      }
      if (first == 2 && events[1].revents != 0) Accept(clients, acceptAgain, nextAcceptLog);
    }
  }

  // Takes the connections that wait, a quarter of the number served at once in each round, so that the
  // clients already in have what they sent read before newcomers could take their places.
  void Accept(std::vector<std::unique_ptr<Client>>& clients, Clock::time_point& acceptAgain,
              Clock::time_point& nextAcceptLog) {
    for (std::size_t taken = 0; taken < kMaxClients / 4; ++taken) {
      UniqueFd socket(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!socket) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN) return;
        // Out of descriptors, say: logged now and then, and tried again in a moment rather than at once.
        if (const auto now = Clock::now(); now >= nextAcceptLog) {
          VELTO_LOG("Metrics listener: accept: {}", std::strerror(errno));
          nextAcceptLog = now + kAcceptErrorEvery;
        }
        acceptAgain = Clock::now() + kAcceptPause;
        return;
      }
      auto client = std::make_unique<Client>(std::move(socket), names_);
      // A client whose request came with its connection, as a health check's does, is answered at once.
      if (!client->Read()) continue;
      if (clients.size() >= kMaxClients) {
        // Clients stand in the order they came: the oldest one still waiting for its request goes, or, when
        // every one is being answered, the oldest of all.
        const auto idle = std::ranges::find_if(clients, [](const auto& held) { return held->out.empty(); });
        clients.erase(idle != clients.end() ? idle : clients.begin());
      }
      clients.push_back(std::move(client));
    }
  }

  UniqueFd listening_;
  UniqueFd stop_;
  const std::string address_;
  const HostNames names_;
  std::thread thread_;
};

// "HOST:PORT" of a bound socket.
std::string AddressOf(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return bound.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address,
                                                                std::vector<std::string> names) {
  const auto fail = [&](const std::string& why) {
    return Fail(fmt::format("metrics listener: can't listen on {}: {}", address, why));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("the address must be HOST:PORT");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  // A name that the address was given by is one that clients use.
  if (in6_addr any{}; ::inet_pton(AF_INET, host.c_str(), &any) != 1 && ::inet_pton(AF_INET6, host.c_str(), &any) != 1) {
    names.push_back(host);
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found); failed != 0) {
    return fail(::gai_strerror(failed));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  UniqueFd listening(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if (!listening || ::setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listening.Get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(listening.Get(), SOMAXCONN) != 0) {
    return fail(std::strerror(errno));
  }
  sockaddr_storage boundTo{};
  std::memcpy(&boundTo, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof boundTo));
  std::string bound = AddressOf(listening.Get());
  auto listener =
      std::make_unique<Listener>(std::move(listening), std::move(bound), HostNames(names, boundTo));
  VELTO_TRY(listener->StartServing());
  return std::unique_ptr<MetricsListener>(std::move(listener));
}

}  // namespace velto
