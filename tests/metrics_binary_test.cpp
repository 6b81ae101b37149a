// The health and metrics listener through the real binary: /health following the backend's going and coming
// back, /metrics counting a job's lines and its outcome, what a bad request, another path, another method or a
// foreign Host get, clients that hold connections or trickle bytes, and an address that can't be listened on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/file.hpp"
#include "support/agent_test.hpp"
#include "support/http_client.hpp"
#include "support/pattern.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

using test::kShortSchedule;

class MetricsTest : public test::AgentTest {
 protected:
  // Starts the agent listening on a free loopback port; the listener's address from the log.
  std::string StartListening(test::TestBackend& backend, const std::vector<std::string>& more = {},
                             const std::string& listenOn = "127.0.0.1:0") {
    std::vector<std::string> argv{(dir_ / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token",
                                  "secret-token", "-metrics-address", listenOn};
    argv.insert(argv.end(), more.begin(), more.end());
    agent_ = std::make_unique<test::Child>(argv, test::ChildOptions{.setEnv = kShortSchedule});
    if (!agent_->WaitForStderr("Serving /health and /metrics on http://", 20s)) return "";
    const auto found = test::EveryMatch(agent_->Stderr(), "Serving /health and /metrics on http://([0-9.:]+)\n");
    return found.empty() ? "" : found[0][1];
  }

  // Fetches path until its status is want, for up to timeout; the last response.
  static test::HttpResponse AwaitStatus(const std::string& address, const std::string& path, long want,
                                        std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    test::HttpResponse response;
    do {
      response = test::HttpFetch("GET", "http://" + address + path);
      if (response.status == want) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return response;
  }

  // A connection to address, or an invalid descriptor.
  static UniqueFd Connect(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) fd.Reset();
    return fd;
  }

  // Writes request on a connection of its own and reads until the listener closes it.
  static std::string Exchange(const std::string& address, const std::string& request) {
    const UniqueFd fd = Connect(address);
    static_cast<void>(::write(fd.Get(), request.data(), request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    return answer;
  }
};

TEST_F(MetricsTest, HealthFollowsTheBackendAndMetricsCountARun) {
  auto backend = std::make_unique<test::TestBackend>();
  const std::uint16_t port = backend->Port();
  const std::string address = StartListening(*backend);
  ASSERT_FALSE(address.empty()) << agent_->Stderr();
  auto server = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(server);
  auto health = AwaitStatus(address, "/health", 200);
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("state":"connected")"), std::string::npos) << health.body;

  server->SendText(JobMessage("sh -c 'echo a; echo b; echo c >&2'", "run-1"));
  Next(*server, "process:success");
  // The counters are bumped as the agent goes on past each step, so they are read until they have caught up.
  const std::vector<std::string> counted{
      "velto_agent_output_lines_total 3\n", "velto_agent_run_events_total{type=\"process:stdout\"} 2\n",
      "velto_agent_run_events_total{type=\"process:stderr\"} 1\n",
      "velto_agent_run_events_total{type=\"process:started\"} 1\n",
      "velto_agent_runs_ended_total{outcome=\"success\"} 1\n", "velto_agent_runs_ended_total{outcome=\"error\"} 0\n",
      "velto_agent_connected 1\n", "velto_agent_build_info{version=\"2.0.6\"} 1\n"};
  const auto holdsAll = [&](const std::string& body) {
    return std::ranges::all_of(counted, [&](const std::string& line) { return body.find(line) != std::string::npos; });
  };
  test::HttpResponse metrics;
  for (int i = 0; i < 50; ++i) {
    metrics = test::HttpFetch("GET", "http://" + address + "/metrics");
    if (holdsAll(metrics.body)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(holdsAll(metrics.body)) << metrics.body;

  // A run owed keeps the agent trying while the backend is away.
  server->SendText(JobMessage("sleep 60", "run-2"));
  Next(*server, "process:started");
  backend.reset();
  health = AwaitStatus(address, "/health", 503);
  EXPECT_EQ(health.status, 503) << agent_->Stderr();
  EXPECT_NE(health.body.find(R"("state":"reconnecting")"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"("runs-going":1)"), std::string::npos) << health.body;

  backend = std::make_unique<test::TestBackend>(test::TestBackend::Options{.port = port});
  server = backend->WaitForConnection(0, 30s);
  ASSERT_TRUE(server) << agent_->Stderr();
  health = AwaitStatus(address, "/health", 200);
  EXPECT_EQ(health.status, 200) << agent_->Stderr();
  EXPECT_NE(test::HttpFetch("GET", "http://" + address + "/metrics").body.find("velto_agent_reconnections_total 1\n"),
            std::string::npos);
  server->SendText(R"({"payload":{"kill":true}})");
  Next(*server, "process:error");
}

TEST_F(MetricsTest, OnlyTheTwoPathsAnswerAndNoClientHoldsTheListener) {
  test::TestBackend backend;
  const std::string address = StartListening(backend);
  ASSERT_FALSE(address.empty()) << agent_->Stderr();
  EXPECT_EQ(test::HttpFetch("GET", "http://" + address + "/").status, 404);
  EXPECT_EQ(test::HttpFetch("GET", "http://" + address + "/health/x").status, 404);
  const auto posted = test::HttpFetch("POST", "http://" + address + "/metrics", "x");
  EXPECT_TRUE(posted.status == 405 || posted.status == 400) << posted.status;
  EXPECT_EQ(test::HttpFetch("DELETE", "http://" + address + "/health").status, 405);
  // HEAD is GET without the body: the same status and length.
  for (const char* path : {"/health", "/metrics"}) {
    const auto got = test::HttpFetch("GET", "http://" + address + path);
    const std::string head =
        Exchange(address, fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, address));
    EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", got.status))) << path << "\n" << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << path << ": no body\n" << head;
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
  }
  EXPECT_TRUE(Exchange(address, "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(Exchange(address, "GET /" + std::string(10000, 'x') + " HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(Exchange(address, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400")) << "no Host";

  // Clients that hold connections open, far more than are served at once, and clients that trickle a byte
  // now and then never keep a health check out: each newcomer takes the place of the oldest silent one.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(Connect(address));
  std::vector<UniqueFd> trickling;
  for (int i = 0; i < 20; ++i) trickling.push_back(Connect(address));
  for (int round = 0; round < 10; ++round) {
    for (const UniqueFd& fd : trickling) static_cast<void>(::send(fd.Get(), "G", 1, MSG_NOSIGNAL));
    for (int i = 0; i < 10; ++i) silent.push_back(Connect(address));
    EXPECT_EQ(test::HttpFetch("GET", "http://" + address + "/health").status, 200) << "round " << round;
  }
  char byte;
  EXPECT_EQ(::read(silent[0].Get(), &byte, 1), 0) << "the oldest silent client is dropped";
}

TEST_F(MetricsTest, AForeignHostIsMisdirected) {
  test::TestBackend backend;
  const std::string address = StartListening(backend, {"-metrics-names", "agent-7.lan, 192.0.2.7"});
  ASSERT_FALSE(address.empty()) << agent_->Stderr();
  const std::string port = address.substr(address.rfind(':') + 1);
  const struct {
    std::string host;
    long status;
  } rows[] = {
      {address, 200},
      {"127.0.0.1", 200},
      {"localhost:" + port, 200},
      {"LOCALHOST", 200},
      {"agent-7.lan:" + port, 200},
      {"Agent-7.LAN", 200},
      {"192.0.2.7:80", 200},
      // A page of another site under a name that resolves to this host, or through 0.0.0.0, learns nothing.
      {"rebind.example:" + port, 421},
      {"0.0.0.0:" + port, 421},
      {"[::1]:" + port, 421},
      {"127.0.0.2:" + port, 421},
      {"agent-7.lan.evil.example", 421},
      {"[127.0.0.1", 421},
      {"", 421},
  };
  for (const auto& row : rows) {
    for (const char* path : {"/metrics", "/nowhere"}) {
      const auto response = test::HttpFetch("GET", "http://" + address + path, "", {"Host: " + row.host});
      const long expected = row.status == 200 && std::string_view(path) == "/nowhere" ? 404 : row.status;
      EXPECT_EQ(response.status, expected) << row.host << " " << path;
      if (expected == 421) {
        EXPECT_EQ(response.body.find("velto_agent"), std::string::npos) << response.body;
      }
    }
  }
}

TEST_F(MetricsTest, AListenerOnEveryAddressTakesAnyHost) {
  // As in a container whose port a runtime forwards: the listener on 0.0.0.0, the client's Host its own.
  test::TestBackend backend;
  const std::string address = StartListening(backend, {}, "0.0.0.0:0");
  ASSERT_FALSE(address.empty()) << agent_->Stderr();
  const std::string port = address.substr(address.rfind(':') + 1);
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:19102", "localhost:19102", "agent-7.lan",
                                                          "127.0.0.1:" + port}) {
    const auto response = test::HttpFetch("GET", "http://127.0.0.1:" + port + "/metrics", "", {"Host: " + host});
    EXPECT_EQ(response.status, 200) << host;
    EXPECT_NE(response.body.find("velto_agent"), std::string::npos) << host;
  }
}

TEST_F(MetricsTest, AnAddressThatCantBeListenedOnIsLoggedAndTheAgentRunsOn) {
  // The port is taken by a listener of the test's.
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(taken.Get(), 1), 0);
  ASSERT_EQ(::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  test::TestBackend backend;
  agent_ = std::make_unique<test::Child>(std::vector<std::string>{(dir_ / "velto-agent").string(), "-backend-url",
                                                                  backend.Url(), "-api-token", "secret-token",
                                                                  "-metrics-address", address});
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  Next(*server, "telemetry");
  EXPECT_TRUE(LogHas("metrics listener: can't listen on " + address + ": Address already in use; the agent goes on "
                     "without it\n"))
      << agent_->Stderr();
  for (const char* bad : {"nowhere", "127.0.0.1:http-nope"}) {
    test::TestBackend other;
    auto child = test::Child({(dir_ / "velto-agent").string(), "-backend-url", other.Url(), "-api-token", "t",
                              "-metrics-address", bad});
    EXPECT_TRUE(child.WaitForStderr(std::string("metrics listener: can't listen on ") + bad, 20s)) << child.Stderr();
  }
}

}  // namespace
}  // namespace velto
