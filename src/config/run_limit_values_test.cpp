/*
 * Checks the three parsers against one table of texts, then SizeText against fixed values and
 * against ParseSize's own results. An expected nullopt means that the parser must refuse the text.
 */
#include "config/run_limit_values.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(RunLimitValuesTest, SizesCountsAndCores) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> count;
    std::optional<double> cores;
  };
  // The refusals have different grounds: 99999999999T is a number but exceeds the 16777215 that
  // fit with T, 64MB still ends in a letter that is no unit, and 0.0001 is under the least share
  // of 0.001.
  const Row rows[] = {
      {"512M", 512ull << 20, std::nullopt, std::nullopt},
      {"4G", 4ull << 30, std::nullopt, std::nullopt},
      {"64m", 64ull << 20, std::nullopt, std::nullopt},
      {"1k", 1024, std::nullopt, std::nullopt},
      {"2T", 2ull << 40, std::nullopt, std::nullopt},
      {"1000", 1000, 1000, 1000.0},
      {"2", 2, 2, 2.0},
      {"0.5", std::nullopt, std::nullopt, 0.5},
      {"0", std::nullopt, std::nullopt, std::nullopt},
      {"0M", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"M", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"1.5G", std::nullopt, std::nullopt, std::nullopt},
      {"64 M", std::nullopt, std::nullopt, std::nullopt},
      {"64MB", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999T", std::nullopt, std::nullopt, std::nullopt},
      {"0.0001", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ParseSize(row.text), row.size) << row.text;
    EXPECT_EQ(ParseCount(row.text), row.count) << row.text;
    EXPECT_EQ(ParseCores(row.text), row.cores) << row.text;
  }
}

TEST(RunLimitValuesTest, SizeTextIsWhatTheOptionWrites) {
  EXPECT_EQ(SizeText(64ull << 20), "64M");
  EXPECT_EQ(SizeText(4ull << 30), "4G");
  EXPECT_EQ(SizeText(1536ull << 10), "1536K");
  EXPECT_EQ(SizeText(1000), "1000");
  // The round trip gives back the same text only when it is already in its largest whole unit and
  // in upper case: 1024K would return as 1M.
  for (const char* text : {"512M", "4G", "3K", "7"}) EXPECT_EQ(SizeText(*ParseSize(text)), text);
}

}  // namespace
}  // namespace velto
