// The run keeper on its own, without an agent: what it writes to the run's log (its start, every line of both
// streams with the time it was read, its end), the time-out it keeps, and how it refuses to be run by hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keeper/run_log.hpp"
#include "runner/keeper_process.hpp"
#include "runner/run_log_file.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

struct Logged {
  std::vector<RunLogKind> kinds;
  std::vector<std::string> out, err;
  std::vector<std::int64_t> times;
  std::optional<RunLogEnded> ended;
};

class KeeperTest : public ::testing::Test {
 protected:
  // Runs argv under a keeper until its end; what its log holds.
  Logged Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s,
             std::chrono::milliseconds grace = 0ms) {
    const std::string path = (dir_ / "run.log").string();
    std::filesystem::remove(path);
    auto log = RunLogFile::Make(path);
    EXPECT_TRUE(log) << log.error().text;
    auto keeper = KeeperProcess::Spawn(argv[0], argv, "/", {path, timeout, grace, std::uint64_t{1} << 30});
    EXPECT_TRUE(keeper) << keeper.error().text;
    if (!keeper) return {};
    // As the agent's relay does: the keeper's end, then its collection.
    pollfd gone{(*keeper)->EndFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, 30'000), 1) << "the keeper ends";
    (*keeper)->Collect();
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::string data = bytes.str();
    Logged logged;
    for (std::string_view rest(data); !rest.empty();) {
      auto record = ParseRunLogRecord(rest);
      EXPECT_TRUE(record && *record) << "a whole record";
      if (!record || !*record) break;
      const RunLogRecord& next = **record;
      logged.kinds.push_back(next.header.kind);
      logged.times.push_back(next.header.timeNs);
      if (next.header.kind == RunLogKind::kStdout) logged.out.emplace_back(next.payload);
      if (next.header.kind == RunLogKind::kStderr) logged.err.emplace_back(next.payload);
      if (next.header.kind == RunLogKind::kEnded) {
        RunLogEnded ended;
        std::memcpy(&ended, next.payload.data(), sizeof ended);
        logged.ended = ended;
      }
      rest.remove_prefix(next.size);
    }
    return logged;
  }

  test::TempDir dir_;
};

TEST_F(KeeperTest, TheLogHoldsTheStartEveryLineWithItsTimeAndTheEnd) {
  const auto before = std::chrono::system_clock::now();
  const Logged logged = Run({"/bin/sh", "-c", "printf 'a\\r\\nb\\n\\nc'; echo e1 >&2; exit 3"});
  ASSERT_FALSE(logged.kinds.empty());
  EXPECT_EQ(logged.kinds.front(), RunLogKind::kStarted);
  EXPECT_EQ(logged.kinds.back(), RunLogKind::kEnded);
  EXPECT_EQ(logged.out, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(logged.err, std::vector<std::string>{"e1"});
  ASSERT_TRUE(logged.ended);
  EXPECT_TRUE(WIFEXITED(logged.ended->waitStatus));
  EXPECT_EQ(WEXITSTATUS(logged.ended->waitStatus), 3);
  EXPECT_EQ(logged.ended->cause, RunEndCause::kExited);
  const auto ns = [](std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  };
  for (const std::int64_t time : logged.times) {
    EXPECT_GE(time, ns(before));
    EXPECT_LE(time, ns(std::chrono::system_clock::now()));
  }
}

TEST_F(KeeperTest, TheKeeperKeepsTheTimeOutAndItsGrace) {
  const struct {
    const char* script;
    std::chrono::milliseconds grace;
    RunGraceEnd how;
  } rows[] = {
      {"echo up; exec sleep 30", 0ms, RunGraceEnd::kNone},
      {"trap 'echo bye; exit 0' TERM; echo up; while :; do sleep 0.05; done", 5'000ms, RunGraceEnd::kWithinGrace},
      {"trap '' TERM; echo up; exec sleep 30", 300ms, RunGraceEnd::kAfterGrace},
  };
  for (const auto& row : rows) {
    const auto started = std::chrono::steady_clock::now();
    const Logged logged = Run({"/bin/sh", "-c", row.script}, 300ms, row.grace);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << row.script;
    ASSERT_TRUE(logged.ended) << row.script;
    EXPECT_EQ(logged.ended->cause, RunEndCause::kTimedOut) << row.script;
    EXPECT_EQ(logged.ended->grace, row.how) << row.script;
    EXPECT_EQ(logged.out.front(), "up");
  }
}

TEST_F(KeeperTest, RunByHandItSaysWhatItIsForAndEnds) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{KeeperPath()}, {KeeperPath(), "log", "x", "0", "1", "/", "/bin/true", "true"}}) {
    test::Child keeper(argv);
    EXPECT_EQ(keeper.Wait(10s), 2);
    keeper.JoinReaders();
    EXPECT_EQ(keeper.Stderr(), "velto-run-keeper: the agent starts it for each run of a job; it is not run by hand\n");
  }
}

}  // namespace
}  // namespace velto
