#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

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

TEST(TextTest, OneLineEscapesControlCharactersAndCutsLongTexts) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"plain text, <as> it is: ü", 64, "plain text, <as> it is: ü"},
      {"a\nb\r\nc\td", 64, "a\\nb\\r\\nc\\td"},
      {"nul\0bell\a del\x7f esc\x1b"s, 64, "nul\\u0000bell\\u0007 del\\u007f esc\\u001b"},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcdefgh... [9 bytes]"},
      {"abcdefgü", 8, "abcdefg... [9 bytes]"},    // not through the middle of ü
      {"\n\n\n\n\n", 8, "\\n\\n\\n\\n... [5 bytes]"},  // the escaped form counts
  };
  for (const auto& row : cases) EXPECT_EQ(OneLine(row.text, row.limit), row.expected) << row.text;
}

TEST(TextTest, OneLineOfATextWhoseStartAloneIsAtHand) {
  const struct {
    std::string start;
    std::size_t wholeBytes;
    std::string expected;
  } cases[] = {
      {"abcdefgh", 8, "abcdefgh"},                     // the whole text
      {"abcdefghi", 100, "abcdefgh... [100 bytes]"},   // cut where the whole would be
      {"abcdefgü", 50, "abcdefg... [50 bytes]"},       // not through the middle of ü
      {"abc\n", 20, "abc\\n... [20 bytes]"},          // shorter than it should be: still said to go on
  };
  for (const auto& row : cases) EXPECT_EQ(OneLine(row.start, 8, row.wholeBytes), row.expected) << row.start;
}

TEST(TextTest, EqualsIgnoringCaseFoldsTheAsciiLettersAlone) {
  using namespace std::string_literals;
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"api-token", "api-token", true},  {"API-Token", "api-token", true}, {"Enabled", "eNABLED", true},
      {"", "", true},                    {"enabled", "enable", false},     {"enable", "enabled", false},
      {"a\0b"s, "A\0B"s, true},          {"a\0b"s, "a\0c"s, false},        {"ab", "a\0"s, false},
      {"\xc3\xa9", "\xc3\x89", false},    {"[", "{", false},                {"@", "`", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(EqualsIgnoringCase(row.a, row.b), row.equal) << '"' << row.a << "\" \"" << row.b << '"';
  }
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
