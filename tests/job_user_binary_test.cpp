// Jobs run as a user of their own, through the real binary: with -job-user, a job can reach nothing of the
// agent (its configuration and token, its journal, its directory, its processes and its keeper's, another
// run's processes), whether the agent runs as root or as another user given only the capabilities it hands
// on; results are read with the job's rights, so what the job wrote for itself alone is uploaded and nothing
// of the agent's ever is; a job user that is wrong at start ends the agent, one that goes later fails the run.
// With or without a job user, no capability that the agent holds reaches a job, and no job can signal or read
// into its keeper or the agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "job/job_user.hpp"
#include "support/agent_test.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

constexpr uid_t kNobody = 65534;

// Everything a job might try against the agent, each printing what it managed; what was refused prints nothing.
std::string ReachScript(pid_t agent) {
  return fmt::format(
      "sh -c 'id -u; echo HOME=$HOME USER=$USER LOGNAME=$LOGNAME; "
      "cat .config >/dev/null 2>&1 && echo read the configuration; "
      "ls .runs >/dev/null 2>&1 && echo listed the journal; "
      "touch planted 2>/dev/null && echo created a file in the agent directory; "
      "mv .config moved 2>/dev/null && echo replaced the configuration; "
      "cat /proc/{0}/environ >/dev/null 2>&1 && echo read the agent environment; "
      "cat /proc/$PPID/environ >/dev/null 2>&1 && echo read the keeper environment; "
      "kill -0 {0} 2>/dev/null && echo signalled the agent; "
      "kill -STOP $PPID 2>/dev/null && echo stopped its keeper; "
      "kill -KILL $PPID 2>/dev/null && echo killed its keeper; "
      "echo done'",
      agent);
}

// What a job holds and what it can do with it, each printing what it managed: its user, the user that a
// set-user-id copy of id owned by root runs as, its capabilities and whether it may gain more, then what it
// could reach of its keeper and the agent.
std::string HoldingsScript(pid_t agent, const std::filesystem::path& rootId) {
  return fmt::format(
      "sh -c 'id -u; {1} -u; grep -E \"^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs):\" /proc/self/status; "
      "setpriv --reuid=0 --regid=0 --clear-groups true 2>/dev/null && echo became root; "
      "kill -0 $PPID 2>/dev/null && echo signalled its keeper; "
      "kill -STOP $PPID 2>/dev/null && kill -CONT $PPID && echo stopped its keeper; "
      "kill -0 {0} 2>/dev/null && echo signalled the agent; "
      "(exec 3</proc/$PPID/mem) 2>/dev/null && echo opened its keeper memory; "
      "cat /proc/$PPID/environ >/dev/null 2>&1 && echo read its keeper environment; "
      "(exec 3</proc/{0}/mem) 2>/dev/null && echo opened the agent memory; "
      "echo done'",
      agent, rootId.string());
}

// This process's line for set in /proc/self/status, such as "CapBnd:\t000001ffffffffff".
std::string OwnStatusLine(const std::string& set) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(set + ":")) return line;
  }
  return {};
}

class JobUserTest : public test::AgentTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running jobs as another user takes root, or a root that hands capabilities";
    test::AgentTest::SetUp();
    // As the package lays it out: the job may enter the agent directory (its working directory for a bare
    // program name) but neither list nor change it; the results folder is the job's.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    ASSERT_EQ(::chown((dir_ / "results").c_str(), kNobody, kNobody), 0);
    options_ = {"-job-user", "nobody"};
  }

  // Runs the agent as the unprivileged user daemon, with only the three capabilities it hands to the keepers,
  // from copies of the programs that daemon can reach, in a directory of its own.
  void AsUnprivilegedAgent() {
    // What an agent as root left there is root's.
    std::filesystem::remove_all(dir_ / ".runs");
    std::filesystem::remove_all(dir_ / ".scratch");
    std::filesystem::remove(dir_ / ".config");
    std::filesystem::remove(dir_ / "velto-agent");
    std::filesystem::copy_file(VELTO_AGENT_BINARY, dir_ / "velto-agent");
    std::filesystem::copy_file(VELTO_KEEPER_BINARY, dir_ / "velto-run-keeper",
                               std::filesystem::copy_options::overwrite_existing);
    const uid_t daemon = 1;
    ASSERT_EQ(::chown(dir_.Path().c_str(), daemon, daemon), 0);
    // As the service runs it: no gain of privileges by any program it starts, which ambient capabilities pass.
    launcher_ = {"/usr/bin/setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups", "--no-new-privs",
                 "--inh-caps=+setuid,+setgid,+kill", "--ambient-caps=+setuid,+setgid,+kill", "--"};
  }

  // Runs body against an agent connected to a fresh backend, once with the agent as root and once as the
  // unprivileged user with the capabilities alone.
  void AsRootThenUnprivileged(const std::function<void(test::TestBackend&, test::ServerConnection&)>& body) {
    for (const bool unprivileged : {false, true}) {
      SCOPED_TRACE(unprivileged ? "agent as daemon" : "agent as root");
      if (unprivileged) AsUnprivilegedAgent();
      test::TestBackend backend;
      auto server = StartConnected(backend);
      ASSERT_TRUE(server);
      body(backend, *server);
      agent_.reset();
    }
  }

  // The job's stdout lines, up to its final event.
  std::vector<std::string> Lines(test::ServerConnection& server) {
    std::vector<std::string> lines;
    for (;;) {
      auto message = server.NextMessage(30s);
      if (!message) {
        ADD_FAILURE() << "no final event; log:\n" << agent_->Stderr();
        return lines;
      }
      auto json = boost::json::parse(message->payload).as_object();
      const auto& type = json.at("type").as_string();
      if (type == "process:stdout") lines.emplace_back(json.at("text").as_string());
      if (type == "process:error" || type == "process:success" || type == "process:failure") return lines;
    }
  }
};

TEST_F(JobUserTest, AJobReachesNothingOfTheAgentWhetherItRunsAsRootOrWithCapabilitiesAlone) {
  AsRootThenUnprivileged([&](test::TestBackend& backend, test::ServerConnection& server) {
    server.SendText(JobMessage(ReachScript(agent_->Pid())));
    EXPECT_EQ(Lines(server), (std::vector<std::string>{std::to_string(kNobody),
                                                        "HOME=/nonexistent USER=nobody LOGNAME=nobody", "done"}))
        << agent_->Stderr();
    EXPECT_TRUE(LogHas("Jobs run as the user [nobody] (uid 65534)\n"));
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    EXPECT_TRUE(RunsRecordedGone());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "planted"));
  });
}

TEST_F(JobUserTest, AKillEndsEveryProcessOfTheJobWhetherTheAgentRunsAsRootOrWithCapabilitiesAlone) {
  AsRootThenUnprivileged([&](test::TestBackend&, test::ServerConnection& server) {
    server.SendText(JobMessage("sh -c 'setsid sleep 300 & echo $!; exec sleep 300'"));
    const pid_t daemon = std::stoi(std::string(Next(server, "process:stdout").at("text").as_string()));
    jobPids_.push_back(daemon);
    server.SendText(R"({"command":"kill","payload":{"kill":true}})");
    const auto ended = Next(server, "process:error");
    EXPECT_EQ(ended.at("exit-err").as_string(), "signal: killed") << agent_->Stderr();
    EXPECT_FALSE(test::Live(daemon)) << "the job's daemon ended with its run";
  });
}

TEST_F(JobUserTest, AnUnprivilegedAgentsNextStartTakesAJobUsersRunUpOrEndsWhatItsGoneKeeperLeft) {
  AsUnprivilegedAgent();
  for (const bool keeperKilled : {false, true}) {
    SCOPED_TRACE(keeperKilled ? "keeper killed too" : "keeper alive");
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage("sh -c 'echo $$; exec sleep 300'"));
    const pid_t program = std::stoi(std::string(Next(*server, "process:stdout").at("text").as_string()));
    jobPids_.push_back(program);
    const std::vector<pid_t> keepers = test::LiveChildrenOf(agent_->Pid());
    ASSERT_EQ(keepers.size(), 1u);
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Wait(10s));
    if (keeperKilled) ::kill(keepers[0], SIGKILL);
    Start(backend);
    auto again = backend.WaitForConnection(1, 20s);
    ASSERT_TRUE(again) << agent_->Stderr();
    if (!keeperKilled) {
      ASSERT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper runs it still\n"))
          << agent_->Stderr();
      again->SendText(R"({"command":"kill","payload":{"kill":true}})");
    } else {
      EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper is gone; its processes have "
                         "been ended\n"))
          << agent_->Stderr();
    }
    Next(*again, "process:error");
    EXPECT_FALSE(test::Live(program)) << "the job's program ended";
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

TEST_F(JobUserTest, NoCapabilityOfTheAgentsReachesAJobAndNoJobReachesItsKeeperOrTheAgent) {
  const std::filesystem::path rootId = dir_ / "results" / "root-id";
  std::filesystem::copy_file("/usr/bin/id", rootId);
  ASSERT_EQ(::chmod(rootId.c_str(), 04755), 0);
  const std::string none = "0000000000000000";
  const std::string ownBounding = OwnStatusLine("CapBnd").substr(sizeof "CapBnd:");
  const std::vector<std::string> unprivileged = {"/usr/bin/setpriv", "--reuid=daemon", "--regid=daemon",
                                                 "--clear-groups"};
  const auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), unprivileged.begin(), unprivileged.end());
    more.emplace_back("--");
    return more;
  };
  const struct {
    const char* name;
    std::vector<std::string> launcher;  // none: the agent runs as root
    bool jobUser;
    std::string uid;       // the job's
    std::string bounding;  // the job's bounding set
    const char* dropped;   // what the agent's start says it dropped
  } rows[] = {
      {"root, with a job user", {}, true, "65534", none, nullptr},
      {"the three capabilities, with a job user",
       with({"--inh-caps=+setuid,+setgid,+kill", "--ambient-caps=+setuid,+setgid,+kill"}), true, "65534",
       ownBounding, nullptr},
      {"the three capabilities, no job user",
       with({"--inh-caps=+setuid,+setgid,+kill", "--ambient-caps=+setuid,+setgid,+kill"}), false, "1", ownBounding,
       "CAP_KILL, CAP_SETGID, CAP_SETUID"},
      {"as the package's service with no job user",
       with({"--no-new-privs", "--bounding-set=-all,+setuid,+setgid,+kill", "--inh-caps=+setuid,+setgid,+kill",
             "--ambient-caps=+setuid,+setgid,+kill"}),
       false, "1", "00000000000000e0", "CAP_KILL, CAP_SETGID, CAP_SETUID"},
      {"CAP_SETPCAP among others, no job user",
       with({"--inh-caps=+setuid,+setgid,+kill,+setpcap,+sys_ptrace",
             "--ambient-caps=+setuid,+setgid,+kill,+setpcap,+sys_ptrace"}),
       false, "1", none, "CAP_KILL, CAP_SETGID, CAP_SETUID, CAP_SETPCAP, CAP_SYS_PTRACE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.launcher.empty()) AsUnprivilegedAgent();
    launcher_ = row.launcher;
    options_ = row.jobUser ? std::vector<std::string>{"-job-user", "nobody"} : std::vector<std::string>{};
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage(HoldingsScript(agent_->Pid(), rootId)));
    std::vector<std::string> expected = {row.uid,           row.uid,         "CapInh:\t" + none,
                                         "CapPrm:\t" + none, "CapEff:\t" + none, "CapBnd:\t" + row.bounding,
                                         "CapAmb:\t" + none, "NoNewPrivs:\t1"};
    if (!row.jobUser && !KernelScopesSignals()) {
      // Without a Landlock domain a job of the agent's own user reaches its processes, as its start says.
      expected.insert(expected.end(), {"signalled its keeper", "stopped its keeper", "signalled the agent",
                                       "opened its keeper memory", "read its keeper environment",
                                       "opened the agent memory"});
    }
    expected.emplace_back("done");
    EXPECT_EQ(Lines(*server), expected) << agent_->Stderr();
    if (!row.jobUser) {
      EXPECT_TRUE(LogHas(fmt::format("Jobs run as the agent's own user, and can reach its files (the API token's "
                                     "among them){}; -job-user runs them as another user\n",
                                     KernelScopesSignals() ? "" : " and its processes")));
    }
    if (row.dropped != nullptr) {
      EXPECT_TRUE(LogHas(fmt::format("Dropped the capabilities that the agent was started with ({}): without "
                                     "-job-user it needs none\n",
                                     row.dropped)))
          << agent_->Stderr();
    } else {
      EXPECT_EQ(agent_->Stderr().find("Dropped the capabilities"), std::string::npos);
    }
    agent_.reset();
  }
}

TEST_F(JobUserTest, ARootAgentsJobWithNoJobUserIsRootsButReachesNeitherItsKeeperNorTheAgent) {
  if (!KernelScopesSignals()) GTEST_SKIP() << "this kernel's Landlock has no signal scope (Linux 6.12)";
  options_ = {};
  const std::filesystem::path rootId = dir_ / "results" / "root-id";
  std::filesystem::copy_file("/usr/bin/id", rootId);
  ASSERT_EQ(::chmod(rootId.c_str(), 04755), 0);
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage(HoldingsScript(agent_->Pid(), rootId)));
  const std::string own = OwnStatusLine("CapBnd").substr(sizeof "CapBnd:");
  // Root may read what a process's environment holds, as it may read the agent's own files.
  std::vector<std::string> lines = Lines(*server);
  std::erase(lines, "read its keeper environment");
  EXPECT_TRUE(LogHas("Jobs run as root, the agent's own user, with root's capabilities, and can reach everything "
                     "on this host; -job-user runs them as another user\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "0", "CapInh:\t0000000000000000", "CapPrm:\t" + own,
                                                       "CapEff:\t" + own, "CapBnd:\t" + own,
                                                       "CapAmb:\t0000000000000000", "NoNewPrivs:\t1", "became root",
                                                       "done"}))
      << agent_->Stderr();
}

TEST_F(JobUserTest, OneRunCantSignalAnothersProcesses) {
  if (!KernelScopesSignals()) GTEST_SKIP() << "this kernel's Landlock has no signal scope (Linux 6.12)";
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'sleep 300 & echo $!; wait'", "run-a"));
  const auto first = Next(*server, "process:stdout");
  const std::string sleeper(first.at("text").as_string());
  jobPids_.push_back(std::stoi(sleeper));
  server->SendText(JobMessage(fmt::format("sh -c 'kill -0 {0} 2>/dev/null && echo reached || echo refused; "
                                          "kill -0 $$ && echo own'",
                                          sleeper),
                              "run-b"));
  EXPECT_EQ(Lines(*server), (std::vector<std::string>{"refused", "own"}));
}

TEST_F(JobUserTest, WhatTheJobWroteForItselfIsUploadedAndNothingOfTheAgentsOrAnotherUsers) {
  // A file of root's that nobody may read, beside the agent.
  dir_.Write("secret", "root's secret");
  std::filesystem::permissions(dir_ / "secret", std::filesystem::perms::owner_read);
  const struct {
    const char* resultsPath;
    const char* logged;  // the line that says why nothing was read
  } rows[] = {
      {"results", nullptr},
      {".config", "Failed to open file [.config]: open .config: Permission denied\n"},
      {".runs", "Failed to list files: [open .runs: Permission denied]\n"},
      {"secret", "Failed to open file [secret]: open secret: Permission denied\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.resultsPath);
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(
        JobMessage("sh -c 'umask 077; echo for my eyes only > results/mine.txt'", "run-7", "job", row.resultsPath));
    Lines(*server);
    if (row.logged == nullptr) {
      const auto upload = backend.WaitForUpload(0, 20s);
      ASSERT_TRUE(upload);
      EXPECT_NE(upload->body.find("filename=\"mine.txt\""), std::string::npos) << upload->body;
      EXPECT_NE(upload->body.find("for my eyes only"), std::string::npos);
    } else {
      EXPECT_TRUE(LogHas(row.logged)) << agent_->Stderr();
      ASSERT_TRUE(RunsRecordedGone());
      for (std::size_t i = 0; i < backend.UploadCount(); ++i) {
        const auto upload = backend.WaitForUpload(i, 1s);
        EXPECT_EQ(upload->body.find("root's secret"), std::string::npos) << upload->body;
        EXPECT_EQ(upload->body.find("secret-token"), std::string::npos) << upload->body;
      }
    }
    agent_.reset();
  }
}

TEST_F(JobUserTest, ASetUserIdProgramGivesTheJobNothing) {
  // A copy of id that would run as root for whoever starts it, in a folder where set-user-id counts.
  const std::filesystem::path program = dir_ / "results" / "root-id";
  std::filesystem::copy_file("/usr/bin/id", program);
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  const auto plain = test::RunToEnd({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     program.string(), "-u"});
  if (plain.out != "0\n") GTEST_SKIP() << "set-user-id programs do not run as their owner here (a nosuid mount)";
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage(program.string() + " -u"));
  EXPECT_EQ(Lines(*server), std::vector<std::string>{std::to_string(kNobody)});
}

TEST_F(JobUserTest, AJobUserThatGoesWhileTheAgentRunsFailsTheRunAndRunsNothing) {
  const std::string name = fmt::format("velto-gone-{}", ::getpid());
  ASSERT_EQ(test::RunToEnd({"/usr/sbin/useradd", "--system", "--no-create-home", name}).status, 0);
  options_ = {"-job-user", name};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  const auto removed = test::RunToEnd({"/usr/sbin/userdel", name});
  ASSERT_TRUE(server);
  ASSERT_EQ(removed.status, 0) << removed.err;
  server->SendText(JobMessage("sh -c 'echo ran'"));
  const auto failure = Next(*server, "process:failure");
  EXPECT_EQ(failure.at("error").as_string(), fmt::format("the job user [{}] does not exist", name));
  EXPECT_TRUE(LogHas(fmt::format("Error starting Cmd: the job user [{}] does not exist\n", name)));
}

TEST_F(JobUserTest, AWorkingDirectoryThatTheJobUserMayNotEnterFailsTheStart) {
  dir_.Write("private/run.sh", "#!/bin/sh\necho ran\n");
  std::filesystem::permissions(dir_ / "private/run.sh", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir_ / "private", std::filesystem::perms::owner_all);
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const std::string directory = (dir_ / "private").string();
  server->SendText(JobMessage(directory + "/run.sh"));
  EXPECT_EQ(Next(*server, "process:failure").at("error").as_string(),
            fmt::format("chdir {}: Permission denied", directory));
}

TEST_F(JobUserTest, AWrongJobUserEndsTheAgentAtStartWithStatusTwo) {
  const struct {
    std::vector<std::string> options;
    bool unprivileged;
    const char* said;
  } rows[] = {
      {{"-job-user", "no-such-user-here"}, false, "velto-agent: -job-user: the job user [no-such-user-here] does not exist\n"},
      {{"-job-user", "root"}, false,
       "velto-agent: -job-user: the job user [root] is root, whose jobs could reach everything\n"},
      {{"-job-user", "daemon"}, true,
       "velto-agent: -job-user: the job user [daemon] is the agent's own user, whose jobs could reach the agent\n"},
      {{"-job-user", "nobody"}, true,
       "velto-agent: -job-user: running jobs as another user needs the capabilities CAP_SETUID, CAP_SETGID and "
       "CAP_KILL: run the agent as root, or give it those as ambient capabilities (AmbientCapabilities= of its "
       "service)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options[1]);
    if (row.unprivileged) {
      AsUnprivilegedAgent();
      launcher_ = {"/usr/bin/setpriv", "--reuid=daemon", "--regid=daemon", "--clear-groups", "--"};
    }
    options_ = row.options;
    Start("ws://127.0.0.1:1");
    EXPECT_EQ(agent_->Wait(20s), 2);
    agent_->JoinReaders();
    EXPECT_EQ(agent_->Stderr(), row.said);
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".config")) << "nothing was started";
  }
}

}  // namespace
}  // namespace velto
