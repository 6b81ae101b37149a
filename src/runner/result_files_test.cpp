#include "runner/result_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/pattern.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class ResultFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = {Clock::time_point(std::chrono::seconds(1'700'000'000)), std::chrono::steady_clock::now()};
  }
  // An entry whose own modification time is started_ + offset (a link keeps its target's time apart).
  void Make(const std::string& name, std::chrono::nanoseconds offset, bool directory = false) {
    const auto path = dir_ / name;
    if (directory) {
      std::filesystem::create_directory(path);
    } else {
      dir_.Write(name, name);
    }
    SetTime(path, offset);
  }
  void SetTime(const std::filesystem::path& path, std::chrono::nanoseconds offset) {
    const auto since = started_.wall.time_since_epoch() + offset;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = {{seconds.count(), static_cast<long>((since - seconds).count())},
                               {seconds.count(), static_cast<long>((since - seconds).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  std::vector<std::string> Select(const std::string& resultsPath, std::int64_t count) {
    return GetFilesFromDir(QVJob{.ResultsPath = resultsPath, .NumOfResults = count}, started_, {});
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  test::TempDir dir_;
  RunStarted started_;
  test::LogCapture log_;
};

TEST_F(ResultFilesTest, NewestFirstAtMostTheCountAndOnlyAfterTheStart) {
  test::ScopedEnv env;
  env.Set("TZ", "UTC");
  ::tzset();
  Make("a", 1s);
  Make("b", 5s);
  Make("c", 3s);
  Make(".hidden", 4s);
  Make("sub", 2s, true);
  Make("equal", 0ns);
  Make("old", -250ms);
  EXPECT_EQ(Select(dir_.Path().string(), 4),
            (std::vector<std::string>{Path("b"), Path(".hidden"), Path("c"), Path("sub")}));
  EXPECT_NE(log_.Messages().find("Got following files: [b, .hidden, c, sub, a, "), std::string::npos)
      << log_.Messages();
  EXPECT_NE(log_.Messages().find("Capturing file [b]\nCapturing file [.hidden]\nCapturing file [c]\n"
                                 "Capturing file [sub]\n"),
            std::string::npos);
  EXPECT_EQ(log_.Messages().find("Capturing file [a]"), std::string::npos) << "beyond the count";

  EXPECT_EQ(Select(dir_.Path().string() + "/", 100).size(), 5u) << "equal and older are ignored";
  const std::string ignoring =
      R"(Ignoring file \[2023-11-14 22:13:19\.75 \+0000 UTC\] -- older than \[2023-11-14 22:13:20 \+0000 UTC m=[+-]\d+\.\d{9}\])";
  EXPECT_TRUE(test::MatchesPart(log_.Messages(), ignoring)) << log_.Messages();
  EXPECT_NE(log_.Messages().find("Ignoring file [2023-11-14 22:13:20 +0000 UTC] -- older than"), std::string::npos);
}

TEST_F(ResultFilesTest, PathsAreTrimmedAndCleaned) {
  Make("r", 1s);
  const std::string root = dir_.Path().string();
  for (const std::string& written : {root + "/", "  " + root + "/./\t", root + "//"}) {
    EXPECT_EQ(Select(written, 1), std::vector<std::string>{Path("r")}) << written;
  }
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  std::filesystem::create_directory("results");
  Make("results/x", 1s);
  EXPECT_EQ(Select("./results/", 1), std::vector<std::string>{"results/x"});
  std::filesystem::current_path(here);
}

TEST_F(ResultFilesTest, ALinkIsJudgedByItself) {
  Make("target", -10s);
  std::filesystem::create_symlink(dir_ / "target", dir_ / "fresh-link");
  SetTime(dir_ / "fresh-link", 3s);
  Make("new-target", 2s);
  std::filesystem::create_symlink(dir_ / "new-target", dir_ / "old-link");
  SetTime(dir_ / "old-link", -5s);
  EXPECT_EQ(Select(dir_.Path().string(), 10), (std::vector<std::string>{Path("fresh-link"), Path("new-target")}));
}

TEST_F(ResultFilesTest, NothingConsideredForACountOfZeroOrLessOrAnEmptyDirectory) {
  for (const std::int64_t count : {0, -1}) {
    EXPECT_TRUE(Select(dir_.Path().string(), count).empty());
  }
  Make("a", 1s);
  for (const std::int64_t count : {0, -3}) {
    EXPECT_TRUE(Select(dir_.Path().string(), count).empty()) << count;
  }
  EXPECT_EQ(log_.Messages(), "Got following files: []\nGot following files: []\n"
                             "Got following files: [a]\nGot following files: [a]\n");
}

TEST_F(ResultFilesTest, AListingThatFailsSelectsNothing) {
  const std::string missing = Path("missing");
  auto selected = GetFilesFromDir(QVJob{.ResultsPath = missing, .NumOfResults = 5}, started_, {"kept"});
  EXPECT_EQ(selected, std::vector<std::string>{"kept"});
  EXPECT_EQ(log_.Messages(), "Failed to list files: [open " + missing + ": No such file or directory]\n");
}

TEST_F(ResultFilesTest, IsDirPath) {
  Make("file", 0s);
  Make("dir", 0s, true);
  std::filesystem::create_symlink(dir_ / "dir", dir_ / "dir-link");
  EXPECT_EQ(IsDirPath(Path("dir")), true);
  EXPECT_EQ(IsDirPath(Path("dir-link")), true);
  EXPECT_EQ(IsDirPath(Path("file")), false);
  auto missing = IsDirPath(Path("file/x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "stat " + Path("file/x") + ": Not a directory");
}

}  // namespace
}  // namespace velto
