// Runs outlive their agent, through the real binary: an agent killed with SIGKILL leaves its runs going, and the
// next start takes them up again from where the backend stopped acknowledging their output; a run that ended
// meanwhile is reported with its real end; a kill after the re-attach ends it; a run whose keeper is gone too is
// finished with what its log holds; another agent's runs and records that can't be trusted are left alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "keeper/run_log.hpp"
#include "monitor/boot_id.hpp"
#include "runner/keeper_process.hpp"
#include "runner/run_journal.hpp"
#include "support/agent_test.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

constexpr char kLeftRunError[] = "the agent ended while the run was going on";

class RunJournalTest : public test::AgentTest {
 protected:
  std::vector<std::filesystem::path> Records() const {
    std::vector<std::filesystem::path> records;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / ".runs", ignored)) {
      if (entry.path().extension() == ".run") records.push_back(entry.path());
    }
    return records;
  }
  std::vector<std::filesystem::path> Entries() const {
    std::vector<std::filesystem::path> entries;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / ".runs", ignored)) {
      entries.push_back(entry.path());
    }
    std::ranges::sort(entries);
    return entries;
  }

  // The field name of the upload's form holds value.
  static bool Holds(const test::HttpRequest& upload, const std::string& name, const std::string& value) {
    return upload.body.find("name=\"" + name + "\"\r\n\r\n" + value + "\r\n") != std::string::npos;
  }

  // The run's keeper and program, once started.
  std::pair<pid_t, pid_t> RunProcesses() {
    const auto keepers = test::LiveChildrenOf(agent_->Pid());
    EXPECT_EQ(keepers.size(), 1u);
    if (keepers.size() != 1) return {0, 0};
    const auto programs = test::LiveChildrenOf(keepers[0]);
    EXPECT_EQ(programs.size(), 1u);
    if (programs.size() != 1) return {keepers[0], 0};
    jobPids_ = {keepers[0], programs[0]};
    return {keepers[0], programs[0]};
  }

  // The numbered lines ("1" ...) of a connection's stdout events until its final event, which it returns.
  boost::json::object LinesUntilFinal(test::ServerConnection& server, std::vector<int>& lines) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = server.NextMessage(1s);
      if (!message) continue;
      auto json = boost::json::parse(message->payload).as_object();
      const std::string type(json.at("type").as_string());
      const std::string text = json.contains("text") ? std::string(json.at("text").as_string()) : "";
      if (type == "process:stdout" && !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        lines.push_back(std::stoi(text));
      } else if (type == "process:success" || type == "process:error" || type == "process:timeout") {
        return json;
      }
    }
    ADD_FAILURE() << "no final event; log:\n" << agent_->Stderr();
    return {};
  }
};

// A job that writes the numbers 1 to count, one every 20 ms, then exits with status.
std::string Numbered(int count, int status) {
  return fmt::format("sh -c 'i=1; while [ $i -le {} ]; do echo $i; i=$((i+1)); sleep 0.02; done; exit {}'", count,
                     status);
}

TEST_F(RunJournalTest, AKilledAgentsRunGoesOnAndTheNextStartSendsTheRestThenItsRealEnd) {
  const struct {
    const char* name;
    int count;
    std::chrono::milliseconds away;  // the run ends meanwhile when it is longer than the job
  } rows[] = {{"still going", 150, 1500ms}, {"ended meanwhile", 50, 3000ms}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage(Numbered(row.count, 3)));
    Next(*server, "process:started");
    const auto [keeper, program] = RunProcesses();
    ASSERT_NE(program, 0);
    std::vector<int> before;
    while (before.size() < 10) {
      auto json = Next(*server, "process:stdout");
      if (json.empty()) break;
      before.push_back(std::stoi(std::string(json.at("text").as_string())));
    }
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Wait(10s));
    // What reached the backend before the agent's end.
    while (auto message = server->NextMessage(500ms)) {
      auto json = boost::json::parse(message->payload).as_object();
      if (json.at("type").as_string() == "process:stdout") {
        before.push_back(std::stoi(std::string(json.at("text").as_string())));
      }
    }
    dir_.Write("results/report.xml", "<ok/>");  // written while the run went on: it is uploaded
    std::this_thread::sleep_for(row.away);
    EXPECT_EQ(test::Live(program), row.count == 150) << "the job goes on without the agent";

    Start(backend);
    auto again = backend.WaitForConnection(1, 20s);
    ASSERT_TRUE(again) << agent_->Stderr();
    std::vector<int> after;
    const auto ended = LinesUntilFinal(*again, after);
    EXPECT_EQ(ended.at("type").as_string(), "process:error");
    EXPECT_EQ(ended.at("exit-code").as_int64(), 3);
    EXPECT_EQ(ended.at("exit-err").as_string(), "exit status 3");
    // Every line, in order on each connection; what the first connection's peer took but the agent had not
    // yet kept is sent again: less than a second of it.
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(std::ranges::is_sorted(after));
    EXPECT_LE(after.front(), before.back() + 1);
    EXPECT_GE(after.front(), before.back() + 1 - 50) << "at most about a second's lines twice";
    EXPECT_EQ(after.back(), row.count);
    EXPECT_EQ(after.size(), static_cast<std::size_t>(row.count - after.front() + 1));
    const auto upload = backend.WaitForUpload(0, 20s);
    ASSERT_TRUE(upload) << agent_->Stderr();
    EXPECT_TRUE(Holds(*upload, "exit-code", "3"));
    EXPECT_NE(upload->body.find("filename=\"report.xml\""), std::string::npos);
    EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper"));
    for (int i = 0; i < 100 && !Entries().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Entries(), std::vector<std::filesystem::path>{}) << "the record and the log go after the upload";
    EXPECT_FALSE(test::Live(keeper));
    agent_.reset();
    std::filesystem::remove(dir_ / "results/report.xml");
  }
}

TEST_F(RunJournalTest, ARunWhoseOutputWasAcknowledgedAndGivenBackIsTakenUpAgain) {
  // Megabytes of output, all of it acknowledged and its blocks given back, then a pause in which the agent ends.
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'seq -f %0100.0f 40000; echo burst-done; sleep 8; echo last; exit 3'"));
  Next(*server, "process:started");
  const auto [keeper, program] = RunProcesses();
  ASSERT_NE(program, 0);
  bool burstDone = false;
  for (auto message = server->NextMessage(30s); message && !burstDone; message = server->NextMessage(30s)) {
    burstDone = message->payload.find("\"text\":\"burst-done\"") != std::string::npos;
  }
  ASSERT_TRUE(burstDone) << agent_->Stderr();
  std::filesystem::path logPath;
  for (const auto& entry : Entries()) {
    if (entry.extension() == ".log") logPath = entry;
  }
  ASSERT_FALSE(logPath.empty());
  struct stat info{};
  // The blocks of what was acknowledged go back within a second or so.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::stat(logPath.c_str(), &info), 0);
    if (info.st_size > 4'000'000 && info.st_blocks * 512 < info.st_size / 4) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_LT(info.st_blocks * 512, info.st_size / 4) << "the acknowledged output was given back";
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));

  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper runs it still\n")) << agent_->Stderr();
  bool last = false;
  boost::json::object ended;
  for (auto message = again->NextMessage(30s); message; message = again->NextMessage(30s)) {
    auto json = boost::json::parse(message->payload).as_object();
    const std::string type(json.at("type").as_string());
    if (type == "process:stdout" && json.at("text").as_string() == "last") last = true;
    if (type == "process:success" || type == "process:error" || type == "process:timeout") {
      ended = json;
      break;
    }
  }
  EXPECT_TRUE(last) << "the line after the pause arrives";
  ASSERT_FALSE(ended.empty()) << agent_->Stderr();
  EXPECT_EQ(std::string(ended.at("exit-err").as_string()), "exit status 3");
  EXPECT_EQ(ended.at("exit-code").as_int64(), 3);
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_FALSE(test::Live(keeper));
}

TEST_F(RunJournalTest, ARunWhoseProofIsLostIsTakenUpThroughItsKeepersLock) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo up; sleep 4; echo last; exit 3'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
  const auto [keeper, program] = RunProcesses();
  ASSERT_NE(program, 0);
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  // The log's first record, the keeper's proof, overwritten.
  std::filesystem::path logPath;
  for (const auto& entry : Entries()) {
    if (entry.extension() == ".log") logPath = entry;
  }
  ASSERT_FALSE(logPath.empty());
  {
    std::fstream log(logPath, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(sizeof(RunLogHeader) + sizeof(RunLogStarted), '\0');
    log.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper runs it still\n")) << agent_->Stderr();
  const auto ended = Next(*again, "process:error", 30s);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(std::string(ended.at("exit-err").as_string()), "exit status 3");
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_FALSE(test::Live(keeper));
}

TEST_F(RunJournalTest, AKeeperThatCantBeProvedIsEndedBeforeItsLogGoes) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo up; exec sleep 300'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
  const auto [keeper, program] = RunProcesses();
  ASSERT_NE(program, 0);
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  // The record changed seconds after the keeper started: no process of the run can be older than that.
  std::this_thread::sleep_for(2500ms);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(::utimensat(AT_FDCWD, records[0].c_str(), nullptr, 0), 0);
  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper is gone\n")) << agent_->Stderr();
  EXPECT_EQ(std::string(Next(*again, "process:error").at("exit-err").as_string()), kLeftRunError);
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_TRUE(RunsRecordedGone());
  EXPECT_FALSE(test::Live(keeper)) << "the keeper that still wrote the log was ended before the log went";
  EXPECT_FALSE(test::Live(program));
}

TEST_F(RunJournalTest, AKillAfterTheReattachEndsTheRunAndARunWithoutItsKeeperIsFinishedWithItsLog) {
  for (const bool keeperKilled : {false, true}) {
    SCOPED_TRACE(keeperKilled ? "keeper killed too" : "kill after the re-attach");
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage("sh -c 'echo started; exec sleep 300'"));
    EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "started");
    const auto [keeper, program] = RunProcesses();
    ASSERT_NE(program, 0);
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Wait(10s));
    if (keeperKilled) ::kill(keeper, SIGKILL);
    Start(backend);
    auto again = backend.WaitForConnection(1, 20s);
    ASSERT_TRUE(again) << agent_->Stderr();
    if (!keeperKilled) {
      ASSERT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper runs it still\n"));
      EXPECT_TRUE(test::Live(program));
      again->SendText(R"({"command":"kill","payload":{"kill":true}})");
    }
    std::vector<int> lines;
    const auto ended = LinesUntilFinal(*again, lines);
    EXPECT_EQ(ended.at("type").as_string(), "process:error");
    EXPECT_EQ(ended.at("exit-code").as_int64(), -1);
    EXPECT_EQ(ended.at("exit-err").as_string(), keeperKilled ? kLeftRunError : "signal: killed");
    EXPECT_FALSE(test::Live(program)) << "the job's program ended before its report";
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    if (keeperKilled) {
      EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper is gone; its processes have "
                         "been ended\n"));
    }
    EXPECT_TRUE(RunsRecordedGone()) << "none is left for the next row's agent";
    agent_.reset();
  }
}

TEST_F(RunJournalTest, ATimeOutThatFallsWhileNoAgentRunsIsReportedAsOne) {
  // A time-out of one minute that lasts two seconds.
  dir_.Write(".config", R"({"agent-id":"away","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                        R"("enabled":true,"api-token":"t"})");
  const std::map<std::string, std::string> env{{"VELTO_TEST_TIMEOUT_MINUTE_S", "2"}};
  test::TestBackend backend;
  Start(backend, env);
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  server->SendText(JobMessage("sh -c 'echo up; exec sleep 300'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
  const auto [keeper, program] = RunProcesses();
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(test::Live(program)) << "the keeper kept the time-out";
  Start(backend, env);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  std::vector<int> lines;
  EXPECT_EQ(LinesUntilFinal(*again, lines).at("type").as_string(), "process:timeout");
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(Holds(*upload, "exit-code", "127"));
}

TEST_F(RunJournalTest, ATakenUpRunWhoseKeeperIsStoppedEndsAtItsRecordedTimeOut) {
  // A time-out of one minute that lasts four seconds, and a grace of one.
  dir_.Write(".config", R"({"agent-id":"away","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                        R"("enabled":true,"api-token":"t"})");
  const std::map<std::string, std::string> env{{"VELTO_TEST_TIMEOUT_MINUTE_S", "4"}};
  options_ = {"-kill-grace", "1s"};
  test::TestBackend backend;
  Start(backend, env);
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  server->SendText(JobMessage("sh -c 'echo up; exec sleep 300'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
  const auto [keeper, program] = RunProcesses();
  ASSERT_NE(program, 0);
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  // The next start takes the run up, and then its keeper stops; the agent alone keeps the time-out.
  options_ = {};
  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  ASSERT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its keeper runs it still\n"));
  ::kill(keeper, SIGSTOP);
  std::vector<int> lines;
  const auto ended = LinesUntilFinal(*again, lines);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.at("type").as_string(), "process:timeout");
  EXPECT_TRUE(LogHas("Ended the process group of the run's program, which its keeper left")) << agent_->Stderr();
  EXPECT_FALSE(test::Live(program));
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(Holds(*upload, "exit-code", "127"));
}

TEST_F(RunJournalTest, AnotherAgentsRunsAndRecordsThatCantBeTrustedAreLeftAlone) {
  // The first agent's run, going on.
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo started; exec sleep 300'"));
  Next(*server, "process:started");
  const auto [keeper, program] = RunProcesses();
  auto first = std::move(agent_);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto record = [&](const std::string& name, const std::string& log) {
    return fmt::format(
        R"({{"run-id":"{}","project-id":3,"script-path":"job","results-path":"results","num-of-results":5,)"
        R"("started-ns":{},"boot-id":"{}","log":"{}"}})",
        name, now, BootID(), log);
  };
  const auto write = [&](const std::string& name, const std::string& text, unsigned mode) {
    dir_.Write(".runs/" + name, text);
    ::chmod((dir_ / ".runs" / name).c_str(), mode);
  };
  write("run-bad.run", "{\"run-id\":", 0600);
  write("run-open.run", record("run-open", "run-open.log"), 0644);        // readable by others: not the agent's
  write("run-other.run", record("run-other", "../.config"), 0600);        // a log that is not its own
  write("run-cut.run.Ab12Cd", "{\"run-id\":\"run-cut\"", 0600);           // a write that a crash cut short
  std::filesystem::create_symlink("/dev/zero", dir_ / ".runs/run-zero.run");
  ::mkfifo((dir_ / ".runs/run-fifo.run").c_str(), 0600);

  // A second agent in the same directory takes up none of it, and is not held up by any of it.
  test::TestBackend second;
  auto other = StartConnected(second);
  ASSERT_TRUE(other);
  EXPECT_FALSE(second.WaitForUpload(0, 2s)) << "the first agent's run is its own";
  EXPECT_TRUE(test::Live(program));
  for (const char* name : {"run-bad.run", "run-open.run", "run-other.run", "run-zero.run", "run-fifo.run"}) {
    EXPECT_TRUE(LogHas(std::string(name) + " can't be read")) << name << agent_->Stderr();
  }
  const auto entries = Entries();
  for (const char* name : {"run-bad.run.unreadable", "run-zero.run.unreadable", "run-fifo.run.unreadable"}) {
    EXPECT_TRUE(std::ranges::find(entries, dir_ / ".runs" / name) != entries.end()) << name;
  }
  EXPECT_TRUE(std::ranges::find(entries, dir_ / ".runs/run-cut.run.Ab12Cd") == entries.end());
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".config"));
  agent_.reset();
  agent_ = std::move(first);
}

TEST_F(RunJournalTest, ARecordThatNamesAStrangerEndsNothingAndUploadsNothingOlder) {
  // A process that has nothing to do with the run: the leader of a group of its own, of the agent's user,
  // started before the record that names it, with its real start time and the boot id.
  test::Child stranger({"/usr/bin/setsid", "/bin/sleep", "300"});
  std::this_thread::sleep_for(200ms);
  std::vector<pid_t> sleeping = test::LiveChildrenOf(stranger.Pid());
  const pid_t target = sleeping.empty() ? stranger.Pid() : sleeping[0];
  const auto stamp = StampOf(target);
  ASSERT_TRUE(stamp);
  jobPids_ = {target};
  dir_.Write("results/secret.txt", "older than the run");
  std::this_thread::sleep_for(2500ms);  // past the slack that boot times in whole seconds need
  // The log's first record names the stranger as the run's keeper and its program.
  PlantLeftRun("forged", {static_cast<std::int32_t>(stamp->pid), 0, stamp->start});

  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const auto ended = Next(*server, "process:error");
  EXPECT_EQ(ended.at("exit-err").as_string(), kLeftRunError);
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body.find("secret.txt"), std::string::npos) << "a file older than the record is not the run's";
  EXPECT_TRUE(test::Live(target)) << "the process that the record names is left alone";
  EXPECT_TRUE(LogHas("Run [forged] was going on when the agent ended; its keeper is gone\n"));
}

TEST_F(RunJournalTest, AJobWhoseLogCantBeMadeFailsToStart) {
  dir_.Write(".runs", "a file where the folder would be");
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo done'"));
  EXPECT_EQ(Next(*server, "process:failure").at("error").as_string(), "mkdir .runs: File exists");
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(Holds(*upload, "exit-code", "126"));
}

}  // namespace
}  // namespace velto
