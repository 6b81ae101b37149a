#include "config/duration.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ReadsTheCommandLinesForms) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"1m30s", 90s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"7ns", 7ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"1.0000000001s", 1s},
      {"2562047h", std::chrono::hours(2562047)},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"-5s", std::nullopt},
      {"+5s", std::nullopt},
      {"5 s", std::nullopt},
      {"5d", std::nullopt},
      {"5s3", std::nullopt},
      {"1..5s", std::nullopt},
      {"2562048h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(ParseDuration(row.text), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace velto
