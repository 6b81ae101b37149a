#include "base/time_text.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using std::chrono::milliseconds;

TEST(TimeTextTest, APauseShowsItsSecondsAndTheMillisecondsThatAreNotZero) {
  const std::pair<milliseconds, const char*> rows[] = {
      {milliseconds(64000), "64s"}, {milliseconds(1500), "1.5s"}, {milliseconds(250), "0.25s"},
      {milliseconds(51234), "51.234s"}, {milliseconds(10), "0.01s"}, {milliseconds(0), "0s"},
  };
  for (const auto& [pause, text] : rows) EXPECT_EQ(PauseText(pause), text) << text;
}

}  // namespace
}  // namespace velto
