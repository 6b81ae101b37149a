// The run journal through the real binary: a run that the agent's SIGKILL left going is ended and reported by
// the next start; a record whose ids another process now has ends nothing; the record of an agent that still
// runs is left to it; a record that can't be read is set aside, and what a write cut short left is removed; a journal that can't be written costs the runs nothing but
// the journal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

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
      records.push_back(entry.path());
    }
    return records;
  }

  // The field name of the upload's form holds value.
  static bool Holds(const test::HttpRequest& upload, const std::string& name, const std::string& value) {
    return upload.body.find("name=\"" + name + "\"\r\n\r\n" + value + "\r\n") != std::string::npos;
  }
};

TEST_F(RunJournalTest, ARunThatAKilledAgentLeftIsEndedAndReportedByTheNextStart) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // A job that writes nothing more once started: one that writes dies of SIGPIPE with the agent, which read
  // its pipes, and the next start has nothing left to end.
  server->SendText(JobMessage("sh -c 'echo started; sleep 300'"));
  Next(*server, "process:started");
  const auto keepers = test::LiveChildrenOf(agent_->Pid());
  ASSERT_EQ(keepers.size(), 1u);
  const auto programs = test::LiveChildrenOf(keepers[0]);
  ASSERT_EQ(programs.size(), 1u);
  jobPids_ = {keepers[0], programs[0]};
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(dir_.Read(".runs/" + records[0].filename().string()).find("secret-token"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(records[0]).permissions(), std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);

  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(test::Live(programs[0])) << "the job goes on without the agent";
  dir_.Write("results/report.xml", "<ok/>");  // written while the run went on: it is uploaded

  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  const auto ended = Next(*again, "process:error");
  EXPECT_EQ(ended.at("run-id").as_string(), "run-7");
  EXPECT_EQ(ended.at("exit-code").as_int64(), -1);
  EXPECT_EQ(ended.at("exit-err").as_string(), kLeftRunError);
  EXPECT_FALSE(test::Live(programs[0])) << "the job's program ended before its report";
  EXPECT_FALSE(test::Live(keepers[0])) << "and its keeper";
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload) << agent_->Stderr();
  EXPECT_TRUE(Holds(*upload, "run-id", "run-7"));
  EXPECT_TRUE(Holds(*upload, "exit-code", "-1"));
  EXPECT_TRUE(Holds(*upload, "exit-err", kLeftRunError)) << upload->body;
  EXPECT_NE(upload->body.find("filename=\"report.xml\""), std::string::npos) << upload->body;
  EXPECT_TRUE(LogHas("Run [run-7] was going on when the agent ended; its processes have been ended\n"));
  // The record goes once the upload has returned.
  for (int i = 0; i < 100 && !Records().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Records(), std::vector<std::filesystem::path>{});
}

TEST_F(RunJournalTest, ARecordEndsOnlyItsOwnProcessesAndOneThatCantBeReadIsSetAside) {
  // A process that has nothing to do with the run was given the ids that the record names.
  test::Child stranger({"/bin/sleep", "300"});
  const auto stamp = StampOf(stranger.Pid());
  ASSERT_TRUE(stamp);
  const auto record = [&](const std::string& runID, std::uint64_t agentStart, std::uint64_t start) {
    return fmt::format(
        R"({{"run-id":"{}","project-id":3,"script-path":"job","results-path":"results","num-of-results":5,)"
        R"("started-ns":{},"boot-id":"{}","agent-pid":{},"agent-start":{},"keeper-pid":{},"keeper-start":{},)"
        R"("program-pid":{},"program-start":{}}})",
        runID, std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count(),
        BootID(), stranger.Pid(), agentStart, stranger.Pid(), start, stranger.Pid(), start);
  };
  dir_.Write(".runs/run-reused.run", record("run-reused", stamp->start + 1, stamp->start + 1));
  // A record of an agent that still runs (two started in one directory) is that agent's.
  dir_.Write(".runs/run-owned.run", record("run-owned", stamp->start, stamp->start + 1));
  dir_.Write(".runs/run-bad.run", "{\"run-id\":");
  dir_.Write(".runs/run-cut.run.Ab12Cd", "{\"run-id\":\"run-cut\"");  // a write that a crash cut short

  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const auto ended = Next(*server, "process:error");
  EXPECT_EQ(ended.at("run-id").as_string(), "run-reused");
  EXPECT_EQ(ended.at("exit-err").as_string(), kLeftRunError);
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_FALSE(backend.WaitForUpload(1, 1s)) << "the record of a running agent is left to it";
  EXPECT_TRUE(LogHas("Run [run-reused] was going on when the agent ended\n")) << agent_->Stderr();
  EXPECT_FALSE(stranger.Wait(0ms)) << "the process that has the recorded ids is left alone";
  EXPECT_TRUE(LogHas("run-bad.run can't be read")) << agent_->Stderr();
  for (int i = 0; i < 100 && Records().size() > 2; ++i) std::this_thread::sleep_for(50ms);
  auto records = Records();
  std::ranges::sort(records);
  EXPECT_EQ(records, (std::vector<std::filesystem::path>{dir_ / ".runs/run-bad.run.unreadable",
                                                          dir_ / ".runs/run-owned.run"}));
}

TEST_F(RunJournalTest, AJournalThatCantBeWrittenCostsTheRunNothingButTheJournal) {
  dir_.Write(".runs", "a file where the folder would be");
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo done'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "done");
  Next(*server, "process:success");
  EXPECT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_TRUE(LogHas("Run journal: ")) << agent_->Stderr();
  EXPECT_TRUE(LogHas("; run [run-7] can't be finished by a later start should the agent end first\n"));
}

}  // namespace
}  // namespace velto
