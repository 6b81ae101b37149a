// What a job, or whoever writes into the agent directory, can't make the agent do, through the real binary: a
// journal folder that is a link is not followed, a record that names pid 1 signals nothing even to the agent
// that is pid 1 of its namespace, no process of a run exists without its record however the agent is killed,
// and a job's fork bomb under a task limit it shares with the agent leaves the agent reading its commands,
// reconnecting and stopping as asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "keeper/run_log.hpp"
#include "runner/run_journal.hpp"
#include "support/agent_test.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::JobMessage;

class HostileJournalTest : public test::AgentTest {
 protected:
  // The keepers that work in the agent directory, with their logs (their first argument).
  std::vector<std::pair<pid_t, std::string>> Keepers() const {
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ignored;
    const auto place = fs::canonical(dir_.Path(), ignored);
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "cwd", gone) != place || gone) continue;
      std::ifstream file(entry.path() / "cmdline");
      std::string argv0, argv1;
      std::getline(file, argv0, '\0');
      std::getline(file, argv1, '\0');
      if (argv0 == "velto-run-keeper") found.emplace_back(std::stoi(name), argv1);
    }
    return found;
  }
};

TEST_F(HostileJournalTest, AJournalFolderThatIsALinkIsNotFollowed) {
  test::TempDir elsewhere;
  elsewhere.Write("run-other.run", "{}");
  elsewhere.Write("run-other.run.Ab12Cd", "{}");
  fs::create_directory_symlink(elsewhere.Path(), dir_ / ".runs");
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo done'"));
  EXPECT_EQ(Next(*server, "process:failure").at("error").as_string(), "mkdir .runs: File exists");
  EXPECT_TRUE(fs::exists(elsewhere / "run-other.run.Ab12Cd")) << "nothing of the other folder is removed";
  EXPECT_TRUE(fs::exists(elsewhere / "run-other.run"));
  EXPECT_FALSE(fs::exists(elsewhere / "run-other.run.unreadable"));
}

TEST_F(HostileJournalTest, NoProcessOfARunLivesWithoutItsRecordHoweverTheAgentIsKilled) {
  std::size_t seen = 0;
  for (int round = 0; round < 5; ++round) {
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    for (int job = 0; job < 40; ++job) {
      server->SendText(JobMessage("sh -c 'exec sleep 30'", fmt::format("burst-{}-{}", round, job)));
    }
    // Killed somewhere in the burst, while records are written and keepers started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + 1)));
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Wait(10s));
    const auto keepers = Keepers();
    seen += keepers.size();
    for (const auto& [keeper, log] : keepers) {
      ASSERT_TRUE(log.ends_with(".log")) << log;
      EXPECT_TRUE(fs::exists(dir_ / (log.substr(0, log.size() - 4) + ".run"))) << "keeper " << keeper << " has no record";
    }
    // Nor is a job that was taken lost: a log is made only once its record is there.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_ / ".runs", ignored)) {
      if (entry.path().extension() != ".log") continue;
      EXPECT_TRUE(fs::exists(fs::path(entry.path()).replace_extension(".run"))) << entry.path() << " has no record";
    }
    test::EndRunsIn(dir_.Path());
    fs::remove_all(dir_ / ".runs");
  }
  EXPECT_GT(seen, 0u) << "the agent was killed with runs going";
}

TEST_F(HostileJournalTest, ALogWithoutItsRecordIsRemovedAtTheStartAndARecordWithoutItsLogIsReported) {
  // What an agent killed between making a run's log and writing its record left (an earlier version made the
  // log first), and what one killed between writing the record and making the log leaves now.
  dir_.Write(".runs/run-stray.log", "");
  dir_.Write(".runs/run-stray.log.sent", "0");
  dir_.Write(".runs/run-gone.log.sent", "0");
  PlantLeftRun("unlogged", {0, 0, 0});
  fs::remove(dir_ / ".runs/run-unlogged.log");
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  EXPECT_TRUE(LogHas("Run journal: .runs/run-stray.log has no record, so no job to report; removed")) << agent_->Stderr();
  EXPECT_EQ(Next(*server, "process:error").at("run-id").as_string(), "unlogged") << "the job is reported";
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_TRUE(RunsRecordedGone());
  for (int i = 0; i < 100 && !fs::is_empty(dir_ / ".runs"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_empty(dir_ / ".runs")) << "nothing is left";
}

TEST_F(HostileJournalTest, ARecordThatNamesPidOneSignalsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own for the agent needs root";
  // The log's first record names pid 1, in the agent's namespace the agent itself, as the run's keeper and
  // program: a start that signalled it, or its group, would end the agent.
  PlantLeftRun("pid-one", {1, 0, 0});

  test::TestBackend backend;
  agent_ = std::make_unique<test::Child>(
      std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                               (dir_ / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token", "t"},
      test::ChildOptions{.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}});
  auto server = backend.WaitForConnection(0, 20s);
  if (!server && agent_->Stderr().find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "this machine allows no PID namespace: " << agent_->Stderr();
  }
  ASSERT_TRUE(server) << agent_->Stderr();
  EXPECT_EQ(Next(*server, "process:error").at("run-id").as_string(), "pid-one");
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  // Still there: telemetry goes on after the run was finished.
  Next(*server, "telemetry");
  EXPECT_TRUE(LogHas("Run [pid-one] was going on when the agent ended; its keeper is gone\n"));
}

// A pids cgroup of its own, as systemd's TasksMax makes one for a service, removed with what it holds.
class PidsGroup {
 public:
  PidsGroup() : path_(fs::path("/sys/fs/cgroup/pids") / fmt::format("velto-test-{}", ::getpid())) {
    std::error_code failed;
    made_ = ::geteuid() == 0 && fs::create_directory(path_, failed);
  }
  ~PidsGroup() {
    if (!made_) return;
    // Whatever is left in it goes to the root group, so that the group can go.
    std::ifstream left(path_ / "cgroup.procs");
    for (std::string pid; std::getline(left, pid);) Write(path_.parent_path() / "cgroup.procs", pid);
    for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0; ++i) std::this_thread::sleep_for(50ms);
  }
  bool Made() const { return made_; }
  bool Limit(int tasks) const { return Write(path_ / "pids.max", std::to_string(tasks)); }
  bool Add(pid_t pid) const { return Write(path_ / "cgroup.procs", std::to_string(pid)); }
  // The file that a process writes its id into to join the group.
  fs::path Procs() const { return path_ / "cgroup.procs"; }

 private:
  static bool Write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path path_;
  bool made_ = false;
};

// Forks until the system refuses, keeps its children for six seconds, then ends.
constexpr char kForkBomb[] =
    "python3 -c 'exec(\"import os, time\\nfor _ in range(200):\\n try:\\n  if os.fork() == 0:\\n   time.sleep(6)\\n"
    "   os._exit(0)\\n except OSError:\\n  pass\\ntime.sleep(6)\")'";

// The agent under a task limit that it shares with its jobs: a pids cgroup of its own, as systemd's TasksMax
// makes one for a service, of 48 tasks unless a test sets another.
class TaskLimitTest : public HostileJournalTest {
 protected:
  void SetUp() override {
    HostileJournalTest::SetUp();
    if (!group_.Made()) GTEST_SKIP() << "a pids cgroup needs root and /sys/fs/cgroup/pids";
    ASSERT_TRUE(group_.Limit(48));
  }

  // Starts the agent against backend in the group and has it run the fork bomb; its connection a second after
  // the bomb started, when the bomb holds every task, or null (a failure).
  std::shared_ptr<test::ServerConnection> StartBombed(test::TestBackend& backend) {
    auto server = StartConnected(backend);
    if (!server) return nullptr;
    if (!group_.Add(agent_->Pid())) {
      ADD_FAILURE() << "the agent could not join the pids cgroup";
      return nullptr;
    }
    server->SendText(JobMessage(kForkBomb, "bomb"));
    Next(*server, "process:started");
    std::this_thread::sleep_for(1s);
    return server;
  }

  PidsGroup group_;
};

TEST_F(TaskLimitTest, AForkBombLeavesTheAgentReadingItsCommandsAndReconnecting) {
  test::TestBackend backend;
  auto server = StartBombed(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo squeezed'", "squeezed"));
  const auto failed = Next(*server, "process:failure");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.at("run-id").as_string(), "squeezed");
  EXPECT_NE(failed.at("error").as_string().find("Resource temporarily unavailable"), std::string::npos)
      << failed.at("error").as_string();
  // The backend drops the agent while the bomb holds every task: the connection's thread is refused, which
  // fails that attempt alone, and a later one gets through once the bomb is over.
  server->Drop();
  EXPECT_TRUE(LogHas("start the connection's thread: Resource temporarily unavailable", 1, 20s)) << agent_->Stderr();
  auto again = backend.WaitForConnection(1, 60s);
  ASSERT_TRUE(again) << agent_->Stderr();
  // Once the bomb is over, the agent runs jobs as ever.
  again->SendText(JobMessage("sh -c 'echo after'", "after"));
  std::string text;
  for (int i = 0; i < 5 && text != "after"; ++i) {
    const auto line = Next(*again, "process:stdout");
    if (line.empty()) break;
    text = std::string(line.at("text").as_string());
  }
  EXPECT_EQ(text, "after") << agent_->Stderr();
}

TEST_F(TaskLimitTest, AStopDuringAForkBombWaitsForTheRunAndEndsWell) {
  test::TestBackend backend;
  auto server = StartBombed(backend);
  ASSERT_TRUE(server);
  // The task that waits for the runs is refused while the bomb holds every task, and asked for again.
  agent_->Signal(SIGQUIT);
  EXPECT_TRUE(LogHas("stopping: start the task that waits for the runs: Resource temporarily unavailable"))
      << agent_->Stderr();
  Next(*server, "process:success", 30s);
  ASSERT_TRUE(backend.WaitForUpload(0, 30s));
  EXPECT_EQ(server->WaitForClose(30s).value_or(""), "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Stderr();
  EXPECT_TRUE(LogHas("stopping: every run has ended"));
}

TEST_F(TaskLimitTest, AnInterruptDuringAForkBombEndsTheAgentAtOnceWithStatusZero) {
  test::TestBackend backend;
  auto server = StartBombed(backend);
  ASSERT_TRUE(server);
  // The task that would send the close is refused: the agent ends without the close rather than wait.
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->Wait(10s), 0) << agent_->Stderr();
  EXPECT_TRUE(LogHas("write close: start the close's task: Resource temporarily unavailable")) << agent_->Stderr();
}

// An agent that starts where the limit leaves it few tasks (a run that its earlier process left may use up
// the rest): at every limit it either starts, or ends with status 1 and the system's words, never with an
// abort, whichever of its threads the system refuses.
TEST_F(TaskLimitTest, AStartWithTooFewTasksEndsWithTheSystemsWordsAndNoAbort) {
  test::TestBackend backend;
  bool ran = false;
  for (int limit = 1; limit <= 16 && !ran; ++limit) {
    ASSERT_TRUE(group_.Limit(limit));
    // The shell joins the group and becomes the agent, so that the agent's first thread already counts.
    test::Child agent({"/bin/sh", "-c", fmt::format("echo $$ > '{}' && exec \"$0\" \"$@\"", group_.Procs().string()),
                       (dir_ / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token", "secret-token",
                       "-client-type", "ci"});
    const std::optional<int> status = agent.Wait(3s);
    if (!status) {
      ran = true;
      continue;
    }
    agent.JoinReaders();
    EXPECT_EQ(*status, 1) << "limit " << limit << "\n" << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("Resource temporarily unavailable"), std::string::npos)
        << "limit " << limit << "\n" << agent.Stderr();
  }
  EXPECT_TRUE(ran) << "the agent did not start under a limit of 16 tasks";
}

}  // namespace
}  // namespace velto
