#include "runner/script_path.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(ScriptPathTest, SplitsIntoCommandAndArguments) {
  const struct {
    std::string text;
    std::vector<std::string> words;  // command first
  } rows[] = {
      {R"(/opt/tests/run.sh --suite "smoke tests" -v)", {"/opt/tests/run.sh", "--suite", "smoke tests", "-v"}},
      {R"(run.sh 'a "b"' c\ d)", {"run.sh", "a \"b\"", "c d"}},
      {R"(run.sh "x\"y" 'p\q')", {"run.sh", "x\"y", "p\\q"}},
      {R"(run.sh "a\qb")", {"run.sh", "aqb"}},
      {"run.sh a#b # note", {"run.sh", "a#b"}},
      {"run.sh # note\n next", {"run.sh", "next"}},
      {R"(run.sh "")", {"run.sh", ""}},
      {"run.sh ''x", {"run.sh", "x"}},
      {R"(run.sh $HOME *.log a;b|c>d &)", {"run.sh", "$HOME", "*.log", "a;b|c>d", "&"}},
      {"run.sh\ta\r\nb", {"run.sh", "a", "b"}},
      {"run.sh a\\\nb", {"run.sh", "a\nb"}},
      {"run.sh pre\"mid dle\"'post'", {"run.sh", "premid dlepost"}},
      {"\xC3\xA9t\xC3\xA9 \"\xE2\x82\xAC\"", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}},
      {std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
      {std::string(128 << 10, 'w'), {std::string(128 << 10, 'w')}},
  };
  for (const auto& row : rows) {
    auto split = ParseScriptPath(row.text);
    ASSERT_TRUE(split) << row.text << ": " << split.error().text;
    std::vector<std::string> words{split->command};
    words.insert(words.end(), split->args.begin(), split->args.end());
    EXPECT_EQ(words, row.words) << row.text;
  }
}

TEST(ScriptPathTest, Errors) {
  const struct {
    std::string text, error;
  } rows[] = {
      {R"(run.sh "open)", "EOF found when expecting closing quote"},
      {"run.sh 'open", "EOF found when expecting closing quote"},
      {"run.sh a\\", "EOF found after escape character"},
      {"run.sh \"a\\", "EOF found after escape character"},
      {"", "script path holds no command"},
      {" \t\n ", "script path holds no command"},
      {"# only a comment", "script path holds no command"},
      // Words that no program can be given (Linux's bounds) are refused before a list of them is made.
      {"run.sh " + std::string((128 << 10) + 1, 'w'),
       "script path holds a word of 131073 bytes, more than the 131072 that a program can be given"},
      {[] {
         std::string many;
         for (int i = 0; i < 700000; ++i) many += "a ";
         return many;
       }(),
       "script path's 700000 words take 7000000 bytes as arguments, more than the 6291456 that a program can be "
       "given"},
  };
  for (const auto& row : rows) {
    auto split = ParseScriptPath(row.text);
    ASSERT_FALSE(split) << row.text;
    EXPECT_EQ(split.error().text, row.error) << row.text;
  }
}

}  // namespace
}  // namespace velto
