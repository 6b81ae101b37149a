#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace velto {
namespace {

TEST(TextTest, ParseDoubleTakesWholeDecimalTextsOnly) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"1.5", 1.5},           {"+2", 2.0},           {"-0.25", -0.25},      {"1e3", 1000.0},
      {".5", 0.5},            {"3600.00", 3600.0},   {"", std::nullopt},    {"-", std::nullopt},
      {" 1", std::nullopt},   {"1 ", std::nullopt},  {"0x10", std::nullopt}, {"+ 1", std::nullopt},
      {"--1", std::nullopt},  {"1e999", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(ParseDouble(row.text), row.expected) << '"' << row.text << '"';
  EXPECT_TRUE(std::isinf(ParseDouble("inf").value_or(0)));
  EXPECT_TRUE(std::isnan(ParseDouble("nan").value_or(0)));
}

TEST(TextTest, SplitFieldsDropsEmptyPieces) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(SplitFields("  cpu  1 2\t3 "), (Fields{"cpu", "1", "2", "3"}));
  EXPECT_EQ(SplitFields("fpu, vme ,de", " ,"), (Fields{"fpu", "vme", "de"}));
  EXPECT_EQ(SplitFields(" \t "), Fields{});
  EXPECT_EQ(SplitFields(""), Fields{});
}

TEST(TextTest, SplitLinesEndsTheLastLineAtAFinalLineFeed) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(SplitLines(""), Lines{});
  EXPECT_EQ(SplitLines("\n"), Lines{""});
  EXPECT_EQ(SplitLines("a"), Lines{"a"});
  EXPECT_EQ(SplitLines("a\n"), Lines{"a"});
  EXPECT_EQ(SplitLines("a\n\nb\r\n"), (Lines{"a", "", "b\r"}));
  EXPECT_EQ(SplitLines("a\n\n"), (Lines{"a", ""}));
}

}  // namespace
}  // namespace velto
