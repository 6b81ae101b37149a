/*
 * Runs CleanPath over a table of edge cases: empty input, doubled and trailing slashes, and ".."
 * above a root or a relative start.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(PathTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {".", "."},           {"a/b/", "a/b"},       {"a//b", "a/b"},
      {"/a/./b/../c", "/a/c"}, {"/..", "/"},    {"/../a", "/a"},       {"../../a", "../../a"},
      {"a/../..", ".."},  {"a/..", "."},        {"//", "/"},           {"/a/b/.", "/a/b"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(CleanPath(path), expected) << path;
}

}  // namespace
}  // namespace velto
