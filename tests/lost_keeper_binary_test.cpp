// A run whose keeper is lost while the agent runs, through the real binary: a keeper killed from outside (an
// operator, the out-of-memory killer) leaves none of its run's processes going, daemons in sessions of their
// own among them; and a keeper that is stopped (SIGSTOP) can't hold its run for ever, since the agent keeps the
// time-out and a kill's end too, so the run ends with its final event and -once ends the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/agent_test.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

class LostKeeperTest : public test::AgentTest {
 protected:
  // Sends a job that scatters its processes (marked with mark, its files in folder) and waits until they are
  // all going; its keeper.
  pid_t StartScattering(test::ServerConnection& server, const std::string& mark,
                        const std::filesystem::path& folder) {
    server.SendText(JobMessage(test::ScatteringJob(folder, mark, false)));
    EXPECT_EQ(Next(server, "process:stdout").at("text").as_string(), "up") << agent_->Stderr();
    scattered_ = test::LiveProcessesMarked((folder / mark).string());
    EXPECT_GE(scattered_.size(), 6u) << "three marked shells, a sleep under each";
    const auto keepers = test::LiveChildrenOf(agent_->Pid());
    EXPECT_EQ(keepers.size(), 1u);
    if (keepers.size() != 1) return 0;
    jobPids_ = scattered_;
    jobPids_.push_back(keepers[0]);
    return keepers[0];
  }

  // Waits up to ten seconds for the scattered processes to end; those still going.
  std::vector<pid_t> StillGoing() const {
    std::vector<pid_t> going;
    for (int i = 0; i < 200; ++i) {
      going.clear();
      for (const pid_t pid : scattered_) {
        if (test::Live(pid)) going.push_back(pid);
      }
      if (going.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    return going;
  }

  std::vector<pid_t> scattered_;
};

TEST_F(LostKeeperTest, AKeeperKilledFromOutsideLeavesNoProcessOfItsRunGoing) {
  for (const bool jobUser : {false, true}) {
    SCOPED_TRACE(jobUser ? "as the job user" : "as the agent's user");
    if (jobUser) {
      if (::geteuid() != 0) break;  // running jobs as another user takes root
      // As the package lays it out: the job may enter the agent directory; the results folder is the job's.
      std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
      constexpr uid_t kNobodyUid = 65534;
      ASSERT_EQ(::chown((dir_ / "results").c_str(), kNobodyUid, kNobodyUid), 0);
      options_ = {"-job-user", "nobody"};
    }
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    const pid_t keeper = StartScattering(*server, jobUser ? "lost-user" : "lost", dir_ / "results");
    ASSERT_NE(keeper, 0);
    ::kill(keeper, SIGKILL);
    const auto ended = Next(*server, "process:error");
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(std::string(ended.at("exit-err").as_string()), "the run keeper ended without recording the run's end");
    EXPECT_EQ(StillGoing(), std::vector<pid_t>{}) << agent_->Stderr();
    EXPECT_TRUE(LogHas("processes that the run's keeper left")) << agent_->Stderr();
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

TEST_F(LostKeeperTest, AStoppedKeepersRunEndsAtItsTimeOutOrAtAKillAndOnceEnds) {
  const struct {
    const char* name;
    bool timeOut;  // else the backend kills the run
    const char* finalEvent;
    const char* exitErr;
  } rows[] = {{"the time-out", true, "process:timeout", nullptr}, {"a kill", false, "process:error", "signal: killed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A time-out of one minute that lasts two seconds, or thirty minutes.
    std::filesystem::remove(dir_ / ".config");
    if (row.timeOut) {
      dir_.Write(".config", R"({"agent-id":"stopped","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                            R"("enabled":true,"api-token":"t"})");
    }
    options_ = {"-once", "-kill-grace", "1s"};
    test::TestBackend backend;
    Start(backend, {{"VELTO_TEST_TIMEOUT_MINUTE_S", "2"}});
    auto server = backend.WaitForConnection(0, 20s);
    ASSERT_TRUE(server) << agent_->Stderr();
    const pid_t keeper = StartScattering(*server, row.timeOut ? "timed" : "killed", dir_.Path());
    ASSERT_NE(keeper, 0);
    ::kill(keeper, SIGSTOP);
    if (!row.timeOut) server->SendText(R"({"command":"kill","payload":{"kill":true}})");
    const auto ended = Next(*server, row.finalEvent, 30s);
    ASSERT_FALSE(ended.empty()) << agent_->Stderr();
    if (row.exitErr != nullptr) {
      EXPECT_EQ(std::string(ended.at("exit-err").as_string()), row.exitErr);
    }
    EXPECT_EQ(StillGoing(), std::vector<pid_t>{}) << agent_->Stderr();
    EXPECT_FALSE(test::Live(keeper));
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    EXPECT_TRUE(agent_->Wait(20s)) << "-once ends the agent after the run's upload\n" << agent_->Stderr();
    agent_.reset();
  }
}

}  // namespace
}  // namespace velto
