// A stopped run gets to clean up, through the real binary: a kill or a time-out sends SIGTERM to every process
// of the run, waits up to the grace for them to end, then ends what is left with SIGKILL; what the job wrote
// meanwhile, lines and result files, is sent and uploaded before and with the run's end, which the backend hears
// as it always has.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/agent_test.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

// A test runner that writes its report when it is stopped.
constexpr char kTrapping[] =
    "sh -c 'trap \"echo cleaning up; echo \\<report/\\> > results/report.xml; exit 0\" TERM; echo ready; "
    "while :; do sleep 0.1; done'";
// One that can't be stopped politely.
constexpr char kIgnoring[] = "sh -c 'trap \"\" TERM; echo ready; exec sleep 300'";

class KillGraceTest : public test::AgentTest {
 protected:
  // Starts the agent with the grace, sends the job and waits for its "ready"; the run's program.
  std::shared_ptr<test::ServerConnection> StartJob(test::TestBackend& backend, const std::string& grace,
                                                   const std::string& script) {
    options_ = {"-kill-grace", grace};
    auto server = StartConnected(backend);
    if (!server) return nullptr;
    server->SendText(JobMessage(script));
    EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "ready");
    for (const pid_t keeper : test::LiveChildrenOf(agent_->Pid())) {
      for (const pid_t program : test::LiveChildrenOf(keeper)) program_ = program;
    }
    jobPids_ = {program_};
    return server;
  }
  static void Kill(test::ServerConnection& server) { server.SendText(R"({"command":"kill","payload":{"kill":true}})"); }

  // The stdout lines up to the final event, which it returns.
  boost::json::object UntilFinal(test::ServerConnection& server, std::vector<std::string>& lines) {
    for (;;) {
      auto message = server.NextMessage(30s);
      if (!message) {
        ADD_FAILURE() << "no final event; log:\n" << agent_->Stderr();
        return {};
      }
      auto json = boost::json::parse(message->payload).as_object();
      const auto& type = json.at("type").as_string();
      if (type == "process:stdout") lines.emplace_back(json.at("text").as_string());
      if (type == "process:error" || type == "process:timeout" || type == "process:success") return json;
    }
  }
  static bool Holds(const test::HttpRequest& upload, const std::string& name, const std::string& value) {
    return upload.body.find("name=\"" + name + "\"\r\n\r\n" + value + "\r\n") != std::string::npos;
  }

  pid_t program_ = 0;
};

TEST_F(KillGraceTest, AKilledRunnerWritesItsReportWithinTheGraceAndTheBackendHearsAKill) {
  const struct {
    const char* grace;
    std::vector<std::string> lines;  // what the runner writes after the kill
    bool report;                     // its report is uploaded
  } rows[] = {{"10s", {"cleaning up"}, true}, {"0s", {}, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.grace);
    test::TestBackend backend;
    auto server = StartJob(backend, row.grace, kTrapping);
    ASSERT_TRUE(server);
    Kill(*server);
    std::vector<std::string> lines;
    const auto ended = UntilFinal(*server, lines);
    EXPECT_EQ(lines, row.lines) << "a line written in the grace goes before the final event";
    EXPECT_EQ(ended.at("type").as_string(), "process:error");
    EXPECT_EQ(ended.at("exit-code").as_int64(), -1);
    EXPECT_EQ(ended.at("exit-err").as_string(), "signal: killed");
    const auto upload = backend.WaitForUpload(0, 20s);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->body.find("filename=\"report.xml\"") != std::string::npos, row.report) << upload->body;
    EXPECT_EQ(upload->body.find("<report/>") != std::string::npos, row.report);
    if (row.report) {
      EXPECT_TRUE(LogHas("Ended by SIGTERM within the grace\n"));
    }
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
    std::filesystem::remove(dir_ / "results/report.xml");
  }
}

TEST_F(KillGraceTest, ATimedOutRunnerWritesItsReportAndTheBackendHearsATimeOut) {
  dir_.Write(".config", R"({"agent-id":"grace","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                        R"("enabled":true,"api-token":"t"})");
  test::TestBackend backend;
  options_ = {};
  Start(backend, {{"VELTO_TEST_TIMEOUT_MINUTE_S", "2"}});
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  server->SendText(JobMessage(kTrapping));
  std::vector<std::string> lines;
  const auto ended = UntilFinal(*server, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"ready", "cleaning up"}));
  EXPECT_EQ(ended.at("type").as_string(), "process:timeout");
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(Holds(*upload, "exit-code", "127"));
  EXPECT_NE(upload->body.find("filename=\"report.xml\""), std::string::npos) << upload->body;
  EXPECT_TRUE(LogHas("Current timeout [2s]\n"));
  EXPECT_TRUE(LogHas("Ended by SIGTERM within the grace\n"));
  EXPECT_TRUE(LogHas("Command timed out\n"));
}

TEST_F(KillGraceTest, WhatIgnoresSigtermIsKilledAtTheGracesEndOrAtOnce) {
  const struct {
    const char* name;
    const char* grace;
    bool killAgain;  // a second kill during the grace
    const char* logLine;
    std::chrono::milliseconds least, most;  // from the kill to the final event
  } rows[] = {
      {"after the grace", "2s", false, "Killed after the 2s grace\n", 1500ms, 15s},
      {"a second kill", "60s", true, "Killed during the grace by a second kill\n", 0ms, 15s},
      {"no grace", "0s", false, "killed the run", 0ms, 15s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestBackend backend;
    auto server = StartJob(backend, row.grace, kIgnoring);
    ASSERT_TRUE(server);
    const auto killed = std::chrono::steady_clock::now();
    Kill(*server);
    if (row.killAgain) {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(test::Live(program_)) << "SIGTERM is ignored";
      Kill(*server);
    }
    std::vector<std::string> lines;
    const auto ended = UntilFinal(*server, lines);
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(took, row.least);
    EXPECT_LT(took, row.most);
    EXPECT_EQ(ended.at("exit-err").as_string(), "signal: killed");
    EXPECT_FALSE(test::Live(program_)) << "nothing is left at the run's end";
    EXPECT_TRUE(LogHas(row.logLine));
    if (std::string(row.grace) == "0s") {
      EXPECT_EQ(agent_->Stderr().find("grace"), std::string::npos);
    }
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

}  // namespace
}  // namespace velto
