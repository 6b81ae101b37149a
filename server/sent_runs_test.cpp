#include "server/sent_runs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/file.hpp"
#include "support/temp_dir.hpp"

namespace velto::server {
namespace {

SentRun Numbered(std::uint64_t n) {
  return {n, "agent", "run-" + std::to_string(n), 7, boost::json::object{{"script_path", "true"}}};
}

std::size_t LinesOf(const std::filesystem::path& file) {
  const std::string content = ReadWholeFile(file.string()).value_or("");
  return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

TEST(SentRunsTest, ALaterLifeKnowsTheLatestRunsAndTheFileStaysBounded) {
  test::TempDir dir;
  const auto file = dir.Path() / "sent-runs.jsonl";
  constexpr std::size_t kBound = SentRuns::kRemembered;
  {
    SentRuns sent(file);
    EXPECT_TRUE(sent.Load().empty()) << "no file yet";
    for (std::uint64_t n = 1; n <= 2 * kBound + 5; ++n) ASSERT_TRUE(sent.Record(Numbered(n))) << n;
  }
  EXPECT_LE(LinesOf(file), 2 * kBound) << "rewritten with the latest once it held twice the bound";
  // A write that a crash cut short is passed over.
  std::ofstream(file, std::ios::app) << R"({"serial":99999,"agent-id":"agent","run)";

  SentRuns later(file);
  const auto runs = later.Load();
  ASSERT_EQ(runs.size(), kBound);
  EXPECT_EQ(runs.front().serial, kBound + 6);
  EXPECT_EQ(runs.back().serial, 2 * kBound + 5);
  EXPECT_EQ(runs.back().runID, "run-" + std::to_string(2 * kBound + 5));
  EXPECT_EQ(runs.back().projectID, 7);
  EXPECT_EQ(runs.back().job.at("script_path"), "true");
}

}  // namespace
}  // namespace velto::server
