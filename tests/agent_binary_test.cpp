// The agent as a service, through the real binary against the test backend: telemetry on connecting and
// every two seconds, reconnection, and the ways it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <thread>

#include "support/child.hpp"
#include "support/pattern.hpp"
#include "support/proxies.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_symlink(VELTO_AGENT_BINARY, dir_ / "velto-agent"); }

  std::unique_ptr<test::Child> Start(const std::string& backendURL) {
    return std::make_unique<test::Child>(
        std::vector<std::string>{(dir_ / "velto-agent").string(), "-backend-url", backendURL, "-api-token",
                                 "secret-token", "-client-type", "ci"},
        test::ChildOptions{.unsetEnv = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}});
  }

  static boost::json::object Telemetry(const test::ReceivedMessage& message) {
    const auto value = boost::json::parse(message.payload);
    EXPECT_TRUE(value.is_object()) << message.payload;
    return value.is_object() ? value.as_object() : boost::json::object{};
  }

  static std::time_t Seconds(const boost::json::object& telemetry) {
    std::tm parts{};
    const std::string now(telemetry.at("now").as_string());
    ::strptime(now.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return ::timegm(&parts);
  }

  test::TempDir dir_;
};

TEST_F(AgentBinaryTest, TelemetryOnConnectingThenEveryTwoSeconds) {
  test::TestBackend backend;
  auto agent = Start(backend.Url());
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server) << agent->Stderr();
  EXPECT_NE(server->Request().target.find("client-id=ci&enabled=true&"), std::string::npos);

  auto first = server->NextMessage();
  ASSERT_TRUE(first);
  const auto telemetry = Telemetry(*first);
  std::vector<std::string> keys;
  for (const auto& member : telemetry) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent-id", "client-id", "cpu", "cpu_percentage", "enabled", "host",
                                            "load", "memory", "now", "os", "platform", "platform-version", "type",
                                            "uptime", "velto-id"}));
  EXPECT_EQ(telemetry.at("type").as_string(), "telemetry");
  EXPECT_EQ(telemetry.at("enabled").as_bool(), true);
  EXPECT_EQ(telemetry.at("client-id").as_string(), "ci");
  EXPECT_EQ(telemetry.at("agent-id").as_string().size(), 20u);
  EXPECT_LT(telemetry.at("uptime").as_double(), 30.0);
  EXPECT_TRUE(test::MatchesWhole(std::string(telemetry.at("now").as_string()),
                                 R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"));

  auto second = server->NextMessage(5s), third = server->NextMessage(5s);
  ASSERT_TRUE(second && third);
  const auto a = Telemetry(*second), b = Telemetry(*third);
  EXPECT_EQ(a.at("enabled").as_bool(), true);
  const auto apart = Seconds(b) - Seconds(a);
  EXPECT_TRUE(apart >= 1 && apart <= 3) << apart;
  EXPECT_NEAR(b.at("uptime").as_double() - a.at("uptime").as_double(), 2.0, 0.5);
  EXPECT_EQ(agent->Stderr().find("secret-token"), std::string::npos);
  EXPECT_NE(agent->Stderr().find("Connected to backend successfully\n"), std::string::npos);
}

// The event polls a process has open: one per connection, whose I/O thread runs on it (counting threads
// would also count a sanitizer's own).
std::size_t EventPollCount(int pid) {
  std::size_t count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    count += std::filesystem::read_symlink(fd.path(), error).string() == "anon_inode:[eventpoll]";
  }
  return count;
}

TEST_F(AgentBinaryTest, ReconnectsAfterTheBackendDropsTheConnection) {
  test::TestBackend backend;
  auto agent = Start(backend.Url());
  auto first = backend.WaitForConnection(0);
  ASSERT_TRUE(first) << agent->Stderr();
  ASSERT_TRUE(first->NextMessage());
  const std::size_t polls = EventPollCount(agent->Pid());
  first->Drop();
  auto second = backend.WaitForConnection(1, 15s);
  ASSERT_TRUE(second) << agent->Stderr();
  auto message = second->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(Telemetry(*message).at("type").as_string(), "telemetry");
  EXPECT_TRUE(agent->WaitForStderr("Reconnected to backend successfully", 5s)) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("Attempt to reconnect"), std::string::npos);
  EXPECT_FALSE(agent->Wait(0ms)) << "the agent keeps running";
  // The dropped connection has ended with its I/O thread and descriptors: one connection, as before.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (EventPollCount(agent->Pid()) > polls && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(EventPollCount(agent->Pid()), polls);
}

TEST_F(AgentBinaryTest, SurvivesARestartOfTheBackend) {
  auto backend = std::make_unique<test::TestBackend>();
  const std::uint16_t port = backend->Port();
  auto agent = Start(backend->Url());
  auto first = backend->WaitForConnection(0);
  ASSERT_TRUE(first) << agent->Stderr();
  ASSERT_TRUE(first->NextMessage());
  first.reset();
  backend.reset();  // the backend goes away, listener and all
  std::this_thread::sleep_for(2s);
  backend = std::make_unique<test::TestBackend>(test::TestBackend::Options{.port = port});
  auto second = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(second) << agent->Stderr();
  auto message = second->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(Telemetry(*message).at("type").as_string(), "telemetry");
  EXPECT_TRUE(second->NextMessage(5s)) << "periodic telemetry goes on";
  EXPECT_FALSE(agent->Wait(0ms));
}

TEST_F(AgentBinaryTest, InterruptSendsNormalClosureAndEndsAfterOneSecond) {
  test::TestBackend backend;
  auto agent = Start(backend.Url());
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  // The interrupt is caught from the first telemetry message on; the second one is surely after that.
  ASSERT_TRUE(server->NextMessage());
  ASSERT_TRUE(server->NextMessage());
  const auto sent = std::chrono::steady_clock::now();
  agent->Signal(SIGINT);
  EXPECT_EQ(server->WaitForClose().value_or(""), "\x03\xE8");
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms) << "the backend is given one second";
  EXPECT_TRUE(agent->WaitForStderr("interrupt\n", 1s));
}

TEST_F(AgentBinaryTest, OtherSignalsEndTheAgentWithoutAClose) {
  test::TestBackend backend;
  auto agent = Start(backend.Url());
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->NextMessage());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 128 + SIGTERM);
  EXPECT_TRUE(server->WaitForDisconnect());
  EXPECT_FALSE(server->WaitForClose(100ms));
}

TEST_F(AgentBinaryTest, NoBackendAtStartIsFatal) {
  auto agent = Start("ws://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  EXPECT_EQ(agent->Wait(30s), 1);
  agent->JoinReaders();
  const std::string log = agent->Stderr();
  EXPECT_TRUE(test::MatchesPart(log, R"(main_loop\.cpp:\d+: dial tcp 127\.0\.0\.1:\d+: [^\n]+\n$)"))
      << log;
}

}  // namespace
}  // namespace velto
