// How the real binary ends by itself for a fleet: -once takes the first job alone, refuses any other and
// ends after its upload, or with status 3 when no job came within -once-wait, and a SIGQUIT meanwhile still
// drains; -exit-when-idle ends the agent once no run has gone on for that long, and waits through a run to
// do so.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <thread>

#include "agent/receive_loop.hpp"
#include "support/agent_test.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

class ExitPolicyTest : public test::AgentTest {
 protected:
  // The messages on server up to the agent's close, whose payload goes to close; empty after a minute
  // without one.
  std::vector<boost::json::object> UntilClose(test::ServerConnection& server, std::string& close) {
    std::vector<boost::json::object> seen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto message = server.NextMessage(100ms)) {
        seen.push_back(boost::json::parse(message->payload).as_object());
      } else if (auto closed = server.WaitForClose(0ms)) {
        close = *closed;
        break;
      }
    }
    return seen;
  }
  // The run ids of the messages of type among seen, in order.
  static std::vector<std::string> RunsOf(const std::vector<boost::json::object>& seen, const std::string& type) {
    std::vector<std::string> runs;
    for (const auto& message : seen) {
      if (message.at("type").as_string() == type) runs.emplace_back(message.at("run-id").as_string());
    }
    return runs;
  }
  static bool Uploaded(const test::HttpRequest& upload, const std::string& run, const std::string& exitCode) {
    return upload.body.find("name=\"run-id\"\r\n\r\n" + run + "\r\n") != std::string::npos &&
           upload.body.find("name=\"exit-code\"\r\n\r\n" + exitCode + "\r\n") != std::string::npos;
  }
};

TEST_F(ExitPolicyTest, OnceEndsWithStatusZeroAfterTheJobsUploadWhateverItsOutcome) {
  struct Case {
    std::string script, finalType, exitCode;
  };
  const Case cases[] = {
      {"sh -c 'echo done'", "process:success", "0"},
      {"sh -c 'exit 5'", "process:error", "5"},
      {"no-such-program-q7", "process:failure", "126"},
  };
  options_ = {"-once"};
  for (const Case& row : cases) {
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server) << row.script;
    server->SendText(JobMessage(row.script, "run-1"));
    std::string close;
    const auto seen = UntilClose(*server, close);
    EXPECT_EQ(RunsOf(seen, row.finalType), std::vector<std::string>{"run-1"}) << row.script << agent_->Stderr();
    EXPECT_EQ(close, "\x03\xE8") << row.script;
    EXPECT_EQ(agent_->Wait(10s), 0) << row.script;
    const auto upload = backend.WaitForUpload(0, 0s);
    ASSERT_TRUE(upload) << "the upload returned before the end: " << row.script;
    EXPECT_TRUE(Uploaded(*upload, "run-1", row.exitCode)) << upload->body;
    agent_->JoinReaders();
    EXPECT_NE(agent_->Stderr().find("stopping: the one job's run has ended (-once)\n"), std::string::npos)
        << agent_->Stderr();
  }
}

TEST_F(ExitPolicyTest, OnceRefusesTheSecondOfTwoJobsSentAtOnce) {
  options_ = {"-once"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // The first run outlasts a telemetry tick.
  server->SendText(JobMessage("sh -c 'sleep 3; echo first'", "run-1"));
  server->SendText(JobMessage("sh -c 'touch second-ran'", "run-2"));
  std::string close;
  const auto seen = UntilClose(*server, close);
  EXPECT_EQ(RunsOf(seen, "process:started"), std::vector<std::string>{"run-1"}) << agent_->Stderr();
  EXPECT_EQ(RunsOf(seen, "process:success"), std::vector<std::string>{"run-1"});
  EXPECT_EQ(RunsOf(seen, "process:failure"), std::vector<std::string>{"run-2"});
  for (const auto& message : seen) {
    if (message.at("type") == "process:failure") {
      EXPECT_EQ(message.at("error"), kStoppingError);
    }
  }
  // Telemetry during the first run tells the backend that the agent takes no more.
  bool disabled = false;
  for (const auto& message : seen) disabled |= message.at("type") == "telemetry" && !message.at("enabled").as_bool();
  EXPECT_TRUE(disabled);
  EXPECT_EQ(close, "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second-ran")) << "the second job never ran";
  bool first = false, second = false;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto upload = backend.WaitForUpload(i, 0s);
    ASSERT_TRUE(upload) << "both uploads before the end";
    first |= Uploaded(*upload, "run-1", "0");
    second |= Uploaded(*upload, "run-2", "126");
  }
  EXPECT_TRUE(first && second);
}

TEST_F(ExitPolicyTest, OnceAnswersEveryJobItReadsUpToTheClose) {
  // A second job sent around the moment the first one's upload arrives, a little later at each try, meets the
  // agent as it decides to end. A job that the agent took in (its log shows the job) is refused with its event
  // and its upload before the close; one read after the close was decided is dropped, and the log says so;
  // one that crossed the close on the way is never seen. None is half answered.
  options_ = {"-once"};
  constexpr int kTries = 15;
  int refused = 0, dropped = 0;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE(i);
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage("sh -c 'echo first'", "run-1"));
    ASSERT_TRUE(backend.WaitForUpload(0, 20s)) << agent_->Stderr();
    std::this_thread::sleep_for(i * 250us);
    server->SendText(JobMessage("sh -c 'touch second-ran'", "run-2"));
    std::string close;
    const auto seen = UntilClose(*server, close);
    EXPECT_EQ(close, "\x03\xE8");
    EXPECT_EQ(agent_->Wait(10s), 0);
    agent_->JoinReaders();
    const std::string log = agent_->Stderr();
    const bool failed = RunsOf(seen, "process:failure") == std::vector<std::string>{"run-2"};
    bool uploaded = false;
    for (std::size_t u = 1; const auto upload = backend.WaitForUpload(u, 0s); ++u) {
      uploaded |= Uploaded(*upload, "run-2", "126");
    }
    const bool taken = log.find("id:run-2]") != std::string::npos;
    EXPECT_EQ(failed, taken) << log;
    EXPECT_EQ(uploaded, taken) << log;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "second-ran")) << "the second job never ran";
    refused += taken;
    dropped += log.find("came after the close") != std::string::npos;
    agent_.reset();
  }
  RecordProperty("refused_before_the_close", std::to_string(refused));
  RecordProperty("dropped_after_the_close", std::to_string(dropped));
}

TEST_F(ExitPolicyTest, OnceEndsWithStatusThreeWhenNoJobCameInTime) {
  options_ = {"-once", "-once-wait", "500ms"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->WaitForClose(20s).value_or(""), "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), kNoJobStatus);
  agent_->JoinReaders();
  EXPECT_NE(agent_->Stderr().find("stopping: no job came within -once-wait\n"), std::string::npos)
      << agent_->Stderr();
  EXPECT_EQ(backend.UploadCount(), 0u);
}

TEST_F(ExitPolicyTest, SigquitDuringTheOneJobLetsItFinishAsAnyStopDoes) {
  options_ = {"-once"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'sleep 2; echo done'", "run-1"));
  Next(*server, "process:started");
  agent_->Signal(SIGQUIT);
  ASSERT_TRUE(LogHas("stopping: waiting for 1 run\n")) << agent_->Stderr();
  std::string close;
  const auto seen = UntilClose(*server, close);
  EXPECT_EQ(RunsOf(seen, "process:success"), std::vector<std::string>{"run-1"}) << agent_->Stderr();
  EXPECT_EQ(close, "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_TRUE(backend.WaitForUpload(0, 0s)) << "the upload returned before the end";
}

TEST_F(ExitPolicyTest, ExitWhenIdleWaitsThroughARunAndEndsAfterIt) {
  // The run outlasts the idle time, so an agent that ended during it would never send its final event.
  options_ = {"-exit-when-idle", "3s"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'sleep 4; echo late'", "run-1"));
  std::string close;
  const auto seen = UntilClose(*server, close);
  EXPECT_EQ(RunsOf(seen, "process:success"), std::vector<std::string>{"run-1"}) << agent_->Stderr();
  EXPECT_EQ(close, "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0);
  const auto upload = backend.WaitForUpload(0, 0s);
  ASSERT_TRUE(upload) << "the upload returned before the end";
  EXPECT_TRUE(Uploaded(*upload, "run-1", "0"));
  agent_->JoinReaders();
  EXPECT_NE(agent_->Stderr().find("stopping: no run went on for -exit-when-idle\n"), std::string::npos)
      << agent_->Stderr();
}

TEST_F(ExitPolicyTest, ExitWhenIdleEndsAnAgentThatNeverHadAJob) {
  options_ = {"-exit-when-idle", "1s"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->WaitForClose(20s).value_or(""), "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0);
}

}  // namespace
}  // namespace velto
