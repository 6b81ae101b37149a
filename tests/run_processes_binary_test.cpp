// Every process that a run starts ends with the run, through the real binary: those that stay in the job's
// process group, those that move to a session of their own and daemons, whether the run is killed or ends by
// itself; and a kill ends nothing of another run.
#include <gtest/gtest.h>

#include <thread>

#include "support/agent_test.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

class RunProcessesTest : public test::AgentTest {
 protected:
  // Sends a job that scatters its processes, marked with mark, and waits until they are all going; the
  // marked processes, which the test ends itself should the agent leave any.
  std::vector<pid_t> StartScattering(test::ServerConnection& server, const std::string& mark, bool exitWhenUp,
                                     const std::string& runID) {
    server.SendText(JobMessage(test::ScatteringJob(dir_.Path(), mark, exitWhenUp), runID));
    EXPECT_EQ(Next(server, "process:stdout").at("text").as_string(), "up") << agent_->Stderr();
    const auto marked = test::LiveProcessesMarked((dir_ / mark).string());
    jobPids_.insert(jobPids_.end(), marked.begin(), marked.end());
    return marked;
  }

  static std::vector<pid_t> StillGoing(const std::vector<pid_t>& pids) {
    std::vector<pid_t> going;
    for (const pid_t pid : pids) {
      if (::kill(pid, 0) == 0) going.push_back(pid);
    }
    return going;
  }
};

TEST_F(RunProcessesTest, EveryProcessOfTheRunEndsBeforeItsFinalEvent) {
  struct Case {
    const char* name;
    bool exitWhenUp;  // else the backend kills the run
    const char* finalEvent;
  };
  for (const Case& c : {Case{"killed", false, "process:error"}, Case{"exits 0", true, "process:success"}}) {
    SCOPED_TRACE(c.name);
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    const auto scattered = StartScattering(*server, c.exitWhenUp ? "exits" : "killed", c.exitWhenUp, "run-1");
    ASSERT_GE(scattered.size(), 6u) << "three marked shells, a sleep under each";
    if (c.exitWhenUp) {
      dir_.Write("exits.go", "");
    } else {
      server->SendText(R"({"payload":{"kill":true}})");
    }
    Next(*server, c.finalEvent);
    EXPECT_EQ(StillGoing(scattered), std::vector<pid_t>{});
    EXPECT_TRUE(LogHas("Ended 6 other processes of the run\n")) << agent_->Stderr();
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(10s), 0);
  }
}

TEST_F(RunProcessesTest, AKillEndsNothingOfAnotherRun) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const auto first = StartScattering(*server, "first", false, "run-1");
  const auto second = StartScattering(*server, "second", false, "run-2");
  // The kill command reaches the latest run.
  server->SendText(R"({"payload":{"kill":true}})");
  EXPECT_EQ(Next(*server, "process:error").at("run-id").as_string(), "run-2");
  EXPECT_EQ(StillGoing(second), std::vector<pid_t>{});
  EXPECT_EQ(StillGoing(first), first);
  // SIGTERM to a run's keeper ends that run as a kill does; the first run's is the agent's one child left.
  const auto keepers = test::LiveChildrenOf(agent_->Pid());
  ASSERT_EQ(keepers.size(), 1u);
  ::kill(keepers[0], SIGTERM);
  EXPECT_EQ(Next(*server, "process:error").at("run-id").as_string(), "run-1");
  EXPECT_EQ(StillGoing(first), std::vector<pid_t>{});
}

}  // namespace
}  // namespace velto
