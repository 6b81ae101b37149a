#include "upload/result_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/text.hpp"
#include "base/time_text.hpp"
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
  // An empty file whose times are started_ + offset, made without a test::TempDir write: tests make
  // tens of thousands of them.
  void MakeEmpty(const std::string& name, std::chrono::nanoseconds offset) {
    const int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    SetTime(dir_ / name, offset);
  }
  // What the log got since logged bytes of it.
  std::string LoggedSince(std::size_t logged) const { return log_.Messages().substr(logged); }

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

// The log's lines and the selection as sorting the whole listing would make them, for a directory whose
// names are more than the names line shows, some with bytes that the log escapes or won't cut through.
TEST_F(ResultFilesTest, ADirectoryOfManyEntriesGivesWhatSortingTheWholeListingWould) {
  struct Entry {
    std::string name;
    std::chrono::nanoseconds offset;
  };
  std::vector<Entry> entries;
  // Times 1 ms apart, from 299 ms before the start to 300 ms after it, one at the start to the nanosecond.
  std::vector<int> offsets(600);
  for (int i = 0; i < 600; ++i) offsets[i] = i - 299;
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(61));
  for (int i = 0; i < 600; ++i) {
    std::string name = std::string(static_cast<std::size_t>(1 + i % 37), "abcdefg"[i % 7]) + std::to_string(i);
    if (i % 97 == 0) name += "\tü";
    entries.push_back({name, std::chrono::milliseconds(offsets[i]) + std::chrono::nanoseconds(offsets[i] == 0 ? 0 : 7)});
    MakeEmpty(name, entries.back().offset);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset > b.offset; });
  std::string names;
  for (const Entry& entry : entries) names += (names.empty() ? "" : ", ") + entry.name;
  ASSERT_GT(names.size(), 8192u);
  for (const std::int64_t count : {0, 1, 5, 300, 301, 599, 600, 100'000}) {
    SCOPED_TRACE(count);
    std::string expected = OneLine("Got following files: [" + names + "]", 8192) + "\n";
    std::vector<std::string> selected;
    for (std::size_t i = 0; i < std::min<std::size_t>(static_cast<std::size_t>(count), entries.size()); ++i) {
      if (entries[i].offset > std::chrono::nanoseconds(0)) {
        expected += OneLine("Capturing file [" + entries[i].name + "]", 8192) + "\n";
        selected.push_back(Path(entries[i].name));
      } else {
        expected += "Ignoring file [" + ClockText(started_.wall + std::chrono::duration_cast<Clock::duration>(entries[i].offset)) +
                    "] -- older than [" + StartedText(started_) + "]\n";
      }
    }
    const std::size_t logged = log_.Messages().size();
    EXPECT_EQ(Select(dir_.Path().string(), count), selected);
    EXPECT_EQ(LoggedSince(logged), expected);
  }
}

// A count beyond the times held at once: the ignored entries' times come in rounds, the directory read again
// for each, and entries of equal times that a round's end splits are neither lost nor logged twice.
TEST_F(ResultFilesTest, IgnoredEntriesBeyondARoundAreLoggedInOrderWithEveryTie) {
  constexpr int kOld = 70'000, kTie = 100;  // 65,536 times a round: the first round ends inside a tie
  std::vector<std::chrono::nanoseconds> times;
  for (int i = 0; i < kOld; ++i) {
    times.push_back(-std::chrono::milliseconds(1 + i / kTie));
    MakeEmpty(std::to_string(i), times.back());
  }
  for (int i = 0; i < 3; ++i) MakeEmpty("new-" + std::to_string(i), std::chrono::seconds(1 + i));
  const std::size_t logged = log_.Messages().size();
  EXPECT_EQ(Select(dir_.Path().string(), INT64_MAX),
            (std::vector<std::string>{Path("new-2"), Path("new-1"), Path("new-0")}));
  const std::string log = LoggedSince(logged);
  const std::size_t namesBytes = 3 * 5 + 3 * 2 + (10 + 90 * 2 + 900 * 3 + 9000 * 4 + (kOld - 10'000) * 5) + (kOld - 1) * 2;
  const std::string namesEnd = fmt::format("... [{} bytes]\n", std::string("Got following files: []").size() + namesBytes);
  ASSERT_TRUE(log.starts_with("Got following files: [new-2, new-1, new-0, ")) << log.substr(0, 200);
  ASSERT_NE(log.find(namesEnd), std::string::npos) << log.substr(0, 9000);
  std::string expected = "Capturing file [new-2]\nCapturing file [new-1]\nCapturing file [new-0]\n";
  const std::string older = "] -- older than [" + StartedText(started_) + "]\n";
  for (const auto offset : times) {
    expected += "Ignoring file [" + ClockText(started_.wall + std::chrono::duration_cast<Clock::duration>(offset)) + older;
  }
  EXPECT_TRUE(log.substr(log.find(namesEnd) + namesEnd.size()) == expected) << "the times logged differ";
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
