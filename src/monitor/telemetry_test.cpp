#include "monitor/telemetry.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "base/json_encoder.hpp"
#include "base/time_text.hpp"
#include "support/scoped_env.hpp"

namespace velto {
namespace {

class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    env_.Set("TZ", zone);
    ::tzset();
  }
  ~ScopedZone() { ::tzset(); }

 private:
  test::ScopedEnv env_;
};

TEST(TimeTextTest, LocalRfc3339WithWholeSeconds) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1614834367999));
  const std::pair<std::string, std::string> cases[] = {
      {"UTC0", "2021-03-04T05:06:07Z"},
      {"IST-5:30", "2021-03-04T10:36:07+05:30"},
      {"NST+3:30", "2021-03-04T01:36:07-03:30"},
      {"EET-2", "2021-03-04T07:06:07+02:00"},
  };
  for (const auto& [zone, expected] : cases) {
    ScopedZone scoped(zone);
    EXPECT_EQ(TimeStamp(time), expected) << zone;
  }
}

TEST(TimeTextTest, ClockTextAndDurations) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1614834367250000000));
  {
    ScopedZone zone("EET-2");
    EXPECT_EQ(ClockText(time), "2021-03-04 07:06:07.25 +0200 EET");
    EXPECT_EQ(ClockText(time + std::chrono::nanoseconds(1)), "2021-03-04 07:06:07.250000001 +0200 EET");
    EXPECT_EQ(ClockText(time - std::chrono::milliseconds(250)), "2021-03-04 07:06:07 +0200 EET");
  }
  const std::pair<std::chrono::seconds, std::string> durations[] = {
      {std::chrono::minutes(30), "30m0s"}, {std::chrono::minutes(90), "1h30m0s"}, {std::chrono::seconds(0), "0s"},
      {std::chrono::seconds(59), "59s"},   {std::chrono::hours(2), "2h0m0s"},     {std::chrono::minutes(-5), "-5m0s"},
  };
  for (const auto& [duration, text] : durations) EXPECT_EQ(DurationText(duration), text) << text;
}

TEST(TelemetryTest, StampsTheSixKeys) {
  ScopedZone utc("UTC0");
  Map info{{"memory", Map{}}};
  StampTelemetry(info, {std::chrono::system_clock::time_point(std::chrono::seconds(1614834367)), "id1", "", false});
  const double uptime = *info.at("uptime").As<double>();
  EXPECT_GT(uptime, 0);
  EXPECT_LT(uptime, 600);
  info.erase("uptime");
  EXPECT_EQ(EncodeJson(info).value(),
            R"({"agent-id":"id1","client-id":"","enabled":false,"memory":{},"now":"2021-03-04T05:06:07Z",)"
            R"("type":"telemetry"})");
}

}  // namespace
}  // namespace velto
