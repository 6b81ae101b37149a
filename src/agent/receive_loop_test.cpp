#include "agent/receive_loop.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(ReceiveLoopUnitTest, BooleanWordsOfAnEnabledCommand) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolWord(word)) << word;
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False", "", "yes", "tRUE", " true"}) {
    EXPECT_FALSE(ParseBoolWord(word)) << word;
  }
}

TEST(ReceiveLoopUnitTest, JobTimeoutIsHeldWithinAHundredYears) {
  EXPECT_EQ(JobTimeout(30), std::chrono::minutes(30));
  EXPECT_EQ(JobTimeout(0), std::chrono::seconds(0));
  EXPECT_EQ(JobTimeout(-2), std::chrono::minutes(-2));
  EXPECT_EQ(JobTimeout(INT64_MAX), JobTimeout(100LL * 366 * 24 * 60));
  EXPECT_EQ(JobTimeout(INT64_MIN), -JobTimeout(100LL * 366 * 24 * 60));
}

}  // namespace
}  // namespace velto
