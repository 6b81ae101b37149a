#include "agent/main_loop.hpp"

#include <gtest/gtest.h>

#include "agent/ticker.hpp"
#include "monitor/cpu_percent.hpp"
#include "backend/backend.hpp"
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

TEST(MainLoopTest, PeriodicTelemetryFollowsTheConfig) {
  TakeCpuSample();
  test::TestBackend backend;
  Map info{{"velto-id", "h:1"}, {"os", "linux"}, {"platform", "debian"}, {"platform-version", "12"}};
  SharedConfig config(Config{"agent9", backend.Url(), "t", "c1", 30, true});
  BackendLink link(config, ConnectToBackend(config.Snapshot(), info).value());
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);

  config.SetEnabled(false);
  config.SetClientID("c2");
  ASSERT_TRUE(SendPeriodicTelemetry(config, link, std::chrono::system_clock::now(), true));
  const std::string message = server->NextMessage()->payload;
  EXPECT_NE(message.find(R"("agent-id":"agent9","client-id":"c2",)"), std::string::npos) << message;
  EXPECT_NE(message.find(R"("enabled":false,)"), std::string::npos);
  EXPECT_NE(message.find(R"("type":"telemetry")"), std::string::npos);

  config.SetEnabled(true);
  ASSERT_TRUE(SendPeriodicTelemetry(config, link, std::chrono::system_clock::now(), false));
  EXPECT_NE(server->NextMessage()->payload.find(R"("enabled":false,)"), std::string::npos) << "taking no jobs";
}

}  // namespace
}  // namespace velto
