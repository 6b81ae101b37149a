// Every process that a run starts ends with the run, through the real binary: those that stay in the job's
// process group, those that move to a session of their own, daemons, and a process that keeps forking its
// successor and exiting, whether the run is killed, times out or ends by itself; and a kill ends nothing of
// another run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iostream>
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

  // Starts the agent with a grace of a second, and, when timesOut, a run's time-out of a second.
  std::shared_ptr<test::ServerConnection> StartAgent(test::TestBackend& backend, bool timesOut) {
    options_ = {"-kill-grace", "1s"};
    if (!timesOut) return StartConnected(backend);
    dir_.Write(".config", R"({"agent-id":"sweep","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                          R"("enabled":true,"api-token":"t"})");
    Start(backend, {{"VELTO_TEST_TIMEOUT_MINUTE_S", "1"}});
    auto server = backend.WaitForConnection(0, 20s);
    if (!server) ADD_FAILURE() << "no connection; log:\n" << agent_->Stderr();
    return server;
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
    // Uploaded, so that the next agent in this folder takes up no run of this one's and sends none of its lines.
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(10s), 0);
  }
}

// A job that leaves behind, each in a session of its own and deaf to SIGTERM, processes that the kernel makes
// hard to follow: one that forks its successor and exits at once, again and again, so that one or two of it
// live at any moment, each with a new process id; one that forks its successor and exits a tenth of a second
// later, a chain of them that grows faster than one a round could end; and one whose first thread has ended
// while another runs on, which /proc shows as ended. It prints the last one's process id, then "up", then
// exits when endsItself, else sleeps, deaf to SIGTERM too. Each ends itself once the file MARK.stop exists,
// so that a test can end what escaped its run; each has MARK on its command line.
std::string LingeringJob(const std::filesystem::path& dir, const std::string& mark, bool endsItself) {
  std::ofstream(dir / "linger.sh") << R"(# linger.sh MARK exit|stay, or, for itself: linger.sh wander MARK PAUSE
if [ "$1" = wander ]; then
  [ -e "$2.stop" ] && exit 0
  sh "$0" wander "$2" "$3" &
  [ "$3" = 0 ] || sleep "$3"
  exit 0
fi
trap '' TERM
setsid sh "$0" wander "$1" 0 &
setsid sh "$0" wander "$1" 0.1 &
setsid /usr/bin/python3 -c '
import ctypes, os, sys, threading, time
def wait():
    while not os.path.exists(sys.argv[1] + ".stop"): time.sleep(0.05)
threading.Thread(target=wait).start()
ctypes.CDLL(None).pthread_exit(None)
' "$1" &
echo $!
echo up
if [ "$2" = exit ]; then exit 0; fi
exec sleep 300
)";
  return fmt::format("sh {} {} {}", (dir / "linger.sh").string(), (dir / mark).string(),
                     endsItself ? "exit" : "stay");
}

TEST_F(RunProcessesTest, ProcessesHardToFollowEndWithTheRun) {
  constexpr int kTries = 3;
  const struct {
    const char* name;
    bool endsItself, timesOut;  // else the backend kills the run
    const char* finalEvent;
  } rows[] = {
      {"ends by itself", true, false, "process:success"},
      {"killed", false, false, "process:error"},
      {"timed out", false, true, "process:timeout"},
  };
  int escaped = 0;
  int runs = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestBackend backend;
    auto server = StartAgent(backend, row.timesOut);
    ASSERT_TRUE(server);
    for (int i = 0; i < kTries; ++i) {
      const std::string mark = fmt::format("lingering-{}", ++runs);
      server->SendText(JobMessage(LingeringJob(dir_.Path(), mark, row.endsItself), fmt::format("run-{}", runs)));
      const auto first = Next(*server, "process:stdout");
      ASSERT_TRUE(first.contains("text")) << "try " << i << ": the run's start";
      const pid_t threaded = std::stoi(std::string(first.at("text").as_string()));
      jobPids_.push_back(threaded);  // which /proc shows as ended, and the test ends itself should it escape
      EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up") << agent_->Stderr();
      if (!row.endsItself && !row.timesOut) server->SendText(R"({"payload":{"kill":true}})");
      Next(*server, row.finalEvent, 30s);
      const auto left = test::LiveProcessesMarked((dir_ / mark).string());
      EXPECT_EQ(left, std::vector<pid_t>{}) << "try " << i;
      EXPECT_NE(::kill(threaded, 0), 0) << "try " << i << ": the process whose first thread ended";
      escaped += !left.empty() || ::kill(threaded, 0) == 0 ? 1 : 0;
      dir_.Write(mark + ".stop", "");
    }
    // Uploaded, so that the next agent in this folder takes up no run of this one's and sends none of its lines.
    ASSERT_TRUE(backend.WaitForUpload(kTries - 1, 20s));
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(10s), 0);
    std::filesystem::remove(dir_ / ".config");
  }
  std::cout << "left processes going in " << escaped << " of " << runs << " runs\n";
  // What escaped ends itself at its next look for its stop file.
  std::this_thread::sleep_for(escaped > 0 ? 500ms : 0ms);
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
