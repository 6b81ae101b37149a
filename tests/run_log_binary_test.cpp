// The runs' logs through the real binary: a job that writes far past the link's memory bound while the backend
// is away goes on to its end, its output on disk, and every line arrives afterwards, in order; where the logs
// can take no more (their budget, a full disk), the job waits on its pipe, and still nothing is lost.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "support/process_group.hpp"
#include "support/run_output_fixture.hpp"
#include "support/small_file_system.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::JobMessage;

// Lines of 100 digits, 14 MB in the log (a line's record there is 116 bytes): far past the link's 4 MiB, and
// past the small file system's 8 MiB. The agent's and the test backend's work goes by the line, so a few wide
// lines reach those bounds in a fraction of the time that as many bytes of short ones take.
constexpr int kJobLines = 120000;
constexpr int kLineWidth = 100;
// Half of them, a pause, the other half, and then a sign that the job came to its end.
const std::string kJob =
    fmt::format("sh -c 'sleep 1; seq -f %0{2}.0f {0}; sleep 1; seq -f %0{2}.0f {1} {3}; touch results/finished'",
                kJobLines / 2, kJobLines / 2 + 1, kLineWidth, kJobLines);
// Reconnection attempts a few tens of milliseconds apart, so that the backend's return is seen at once.
using test::kShortSchedule;

enum class Logging { kWhole, kBudget, kDiskFull };

struct Row {
  Logging logging;
  const char* name;
  std::map<std::string, std::string> env;
  const char* logged;  // what the agent says when the logs take no more; none when they take it all
};

const Row kRows[] = {
    {Logging::kWhole, "LoggedWhole", {}, nullptr},
    {Logging::kBudget, "BudgetReached", {{"VELTO_TEST_RUN_LOG_BUDGET", "1048576"}},
     "Run [run-7]: run logs are full: their budget of 1048576 bytes is reached; the job's output waits meanwhile"},
    {Logging::kDiskFull, "DiskFull", {}, "Run [run-7]: run logs are full: the file system keeps less than its margin"},
};

// The row's name, in place of its bytes, where GoogleTest shows a parameter.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RunLogTest : public test::RunOutputFixture, public ::testing::WithParamInterface<Row> {
 protected:
  bool Finished() const { return fs::exists(dir_ / "results" / "finished"); }

  // Waits up to timeout for what; false when it did not come.
  static bool WaitFor(const std::function<bool()>& what, std::chrono::seconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; !what();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::optional<fs::path> Log() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_ / ".runs", ignored)) {
      if (entry.path().extension() == ".log") return entry.path();
    }
    return std::nullopt;
  }
};

TEST_P(RunLogTest, AJobGoesOnThroughAnOutageOrWaitsAndEveryLineFollowsInOrder) {
  const Row& row = GetParam();
  // The agent directory on an 8 MiB file system of its own.
  std::optional<test::SmallFileSystem> disk;
  if (row.logging == Logging::kDiskFull) {
    disk.emplace(dir_.Path(), "8m");
    if (!disk->Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    SetUp();
  }
  auto backend = std::make_unique<test::TestBackend>();
  const std::uint16_t port = backend->Port();
  std::map<std::string, std::string> env = kShortSchedule;
  env.insert(row.env.begin(), row.env.end());
  Start(*backend, env);
  auto first = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  Next(*first, "telemetry");
  first->SendText(JobMessage(kJob));
  Next(*first, "process:started");
  backend.reset();  // nothing listens while the job writes
  if (row.logged == nullptr) {
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 60s)) << "the job was held\n" << agent_->Stderr();
    const auto log = Log();
    ASSERT_TRUE(log) << "the run's log holds the output meanwhile";
    struct stat status {};
    ASSERT_EQ(::stat(log->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  } else {
    ASSERT_TRUE(WaitFor([&] { return Log().has_value(); }, 10s));
    // The notice is in the log, which the agent reads while the backend is away.
    ASSERT_TRUE(LogHas(row.logged)) << agent_->Stderr();
    // A job let go would end within a second or two.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(Finished()) << "the job waits on its pipe";
  }

  ExpectNumbersOnReturn(backend, port, kJobLines, kLineWidth);
  EXPECT_TRUE(Finished());
  EXPECT_TRUE(WaitFor([&] { return !Log().has_value(); }, 20s)) << "nothing is left once all was sent";
  // Before the small file system goes, so that nothing of the run writes to it after.
  agent_.reset();
  test::EndRunsIn(dir_.Path());
}

INSTANTIATE_TEST_SUITE_P(Logging, RunLogTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velto

namespace velto {
namespace {

class LeftKeeperTest : public test::AgentTest {};

// A keeper whose agent is gone waits for nobody: at its time-out, with its log at the budget, it records the
// run's end past the budget and ends, and the next start reports the time-out; a log removed with its folder
// ends the run at once, however much the run writes.
TEST_F(LeftKeeperTest, AKeeperWithoutItsAgentEndsAtItsTimeOutAtTheBudgetOrOnceItsLogIsRemoved) {
  const struct {
    const char* name;
    bool removed;
  } rows[] = {{"the time-out at the budget", false}, {"the log removed with its folder", true}};
  // A time-out of one minute that lasts two seconds for the first row, and thirty minutes for the other.
  const std::map<std::string, std::string> env{{"VELTO_TEST_TIMEOUT_MINUTE_S", "2"},
                                               {"VELTO_TEST_RUN_LOG_BUDGET", "1048576"}};
  options_ = {"-kill-grace", "1s"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir_ / ".config");
    if (!row.removed) {
      dir_.Write(".config", R"({"agent-id":"away","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                            R"("enabled":true,"api-token":"t"})");
    }
    test::TestBackend backend;
    Start(backend, env);
    auto server = backend.WaitForConnection(0, 20s);
    ASSERT_TRUE(server) << agent_->Stderr();
    server->SendText(JobMessage("sh -c 'while :; do seq 2000; sleep 0.01; done'"));
    Next(*server, "process:stdout");
    const auto keepers = test::LiveChildrenOf(agent_->Pid());
    ASSERT_EQ(keepers.size(), 1u);
    const auto programs = test::LiveChildrenOf(keepers[0]);
    ASSERT_EQ(programs.size(), 1u);
    jobPids_ = {programs[0]};
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Wait(10s));
    if (row.removed) fs::remove_all(dir_ / ".runs");
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = !test::Live(keepers[0]) && !test::Live(programs[0]);
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << "the keeper and its run end by themselves";
    if (!row.removed) {
      Start(backend, env);
      auto again = backend.WaitForConnection(1, 20s);
      ASSERT_TRUE(again) << agent_->Stderr();
      Next(*again, "process:timeout", 30s);
      ASSERT_TRUE(backend.WaitForUpload(0, 20s));
      EXPECT_TRUE(RunsRecordedGone());
    }
    agent_.reset();
    test::EndRunsIn(dir_.Path());
  }
}

TEST_F(LeftKeeperTest, ALogRemovedWhileTheAgentRelaysItEndsTheRunAndSaysSo) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'while :; do seq 2000; sleep 0.01; done'"));
  Next(*server, "process:stdout");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir_ / ".runs", ignored)) {
    if (entry.path().extension() == ".log") fs::remove(entry.path());
  }
  const auto ended = Next(*server, "process:error", 30s);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(std::string(ended.at("exit-err").as_string()), "signal: killed");
  EXPECT_TRUE(LogHas("Run [run-7]: the run's log was removed from its folder; the run was ended")) << agent_->Stderr();
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_TRUE(RunsRecordedGone());
}

}  // namespace
}  // namespace velto
