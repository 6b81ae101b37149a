#include "agent/main_loop.hpp"

#include <gtest/gtest.h>

#include "agent/ticker.hpp"
#include "monitor/cpu_percent.hpp"
#include "support/test_backend.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, OneWaitingTickAndDroppedOnes) {
  const Ticker::Clock::time_point start{};
  Ticker ticker(2s, start);
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::chrono::milliseconds> fired;
  };
  const Step steps[] = {
      {1999ms, std::nullopt}, {2000ms, 2000ms},       {2500ms, std::nullopt}, {4100ms, 4000ms},
      {11000ms, 6000ms},      {11500ms, std::nullopt}, {12000ms, 12000ms},    {13999ms, std::nullopt},
  };
  for (const auto& step : steps) {
    const auto fired = ticker.Take(start + step.at);
    EXPECT_EQ(fired.has_value(), step.fired.has_value()) << step.at.count();
    if (fired && step.fired) {
      EXPECT_EQ(*fired - start, *step.fired) << step.at.count();
    }
  }
  EXPECT_EQ(ticker.NextDue() - start, 14000ms);
}

TEST(MainLoopTest, PeriodicTelemetryFollowsTheConfigAndGivesUpAfterSevenAttempts) {
  TakeCpuSample();
  std::vector<long> sleeps;
  BackendTiming timing{{.timeout = 5s, .closeLinger = 200ms}, [&](std::chrono::seconds s) { sleeps.push_back(s.count()); }};
  auto backend = std::make_unique<test::TestBackend>();
  Map info{{"velto-id", "h:1"}, {"os", "linux"}, {"platform", "debian"}, {"platform-version", "12"}};
  SharedConfig config(Config{"agent9", backend->Url(), "t", "c1", 30, true});
  ConnectionHolder conn(ConnectToBackend(config.Snapshot(), info, timing).value());
  auto server = backend->WaitForConnection(0);
  ASSERT_TRUE(server);

  config.SetEnabled(false);
  config.SetClientID("c2");
  ASSERT_TRUE(SendPeriodicTelemetry(config, conn, std::chrono::system_clock::now(), timing));
  const std::string message = server->NextMessage()->payload;
  EXPECT_NE(message.find(R"("agent-id":"agent9","client-id":"c2",)"), std::string::npos) << message;
  EXPECT_NE(message.find(R"("enabled":false,)"), std::string::npos);
  EXPECT_NE(message.find(R"("type":"telemetry")"), std::string::npos);
  EXPECT_TRUE(sleeps.empty());

  ASSERT_TRUE(DisconnectFromBackend(conn.Get()));
  backend.reset();  // nothing listens any more
  const auto sent = SendPeriodicTelemetry(config, conn, std::chrono::system_clock::now(), timing);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().text.find("dial tcp 127.0.0.1:"), std::string::npos) << sent.error().text;
  EXPECT_EQ(sleeps, (std::vector<long>{1, 2, 4, 8, 16, 32, 64}));
  EXPECT_NE(conn.Get(), nullptr) << "the holder never holds an empty connection";
}

}  // namespace
}  // namespace velto
