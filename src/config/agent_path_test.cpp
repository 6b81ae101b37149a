#include "config/agent_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "base/path.hpp"

namespace velto {
namespace {

TEST(AgentPathTest, DirectoryOfTheInvocationPathMadeAbsolute) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  const std::pair<std::string, std::string> cases[] = {
      {"velto-agent", here},
      {"./velto-agent", here},
      {"bin/../tools/velto-agent", CleanPath(here + "/tools")},
      {"/opt//velto/./velto-agent", "/opt/velto"},
      {"/velto-agent", "/"},
  };
  for (const auto& [argv0, expected] : cases) {
    auto path = GetAgentPath(argv0);
    ASSERT_TRUE(path) << argv0;
    EXPECT_EQ(*path, expected) << argv0;
  }
}

}  // namespace
}  // namespace velto
