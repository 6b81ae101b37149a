// The agent taking orders, through the real binary against the test backend: jobs from command to upload,
// the command table, reconnections after a command, malformed messages, and the interrupt.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/time_text.hpp"
#include "support/agent_test.hpp"
#include "support/pattern.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

class ReceiveLoopTest : public test::AgentTest {
 protected:
  // A job whose child prints its process id and sleeps; the test ends the child itself.
  int StartSleeper(test::ServerConnection& server, const std::string& runID) {
    server.SendText(JobMessage("sh -c 'echo $$; exec sleep 60'", runID));
    // The child's line may come before "process:started" or after it.
    std::string started, line;
    while (started.empty() || line.empty()) {
      auto message = server.NextMessage(20s);
      if (!message) break;
      const auto json = boost::json::parse(message->payload).as_object();
      if (json.at("type") == "process:started") started = json.at("run-id").as_string();
      if (json.at("type") == "process:stdout") line = json.at("text").as_string();
    }
    EXPECT_EQ(started, runID) << agent_->Stderr();
    const int pid = std::stoi(line.empty() ? "0" : line);
    if (pid > 0) jobPids_.push_back(pid);
    return pid;
  }

  // SIGINT ends the agent with status 0 within two and a half seconds, and the log says why.
  void ExpectTheInterruptToEndTheAgentAtOnce() {
    const auto sent = std::chrono::steady_clock::now();
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms);
    agent_->JoinReaders();
    EXPECT_NE(agent_->Stderr().find("interrupt"), std::string::npos) << agent_->Stderr();
  }

};

TEST_F(ReceiveLoopTest, AWholeJobFromCommandToUpload) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // The file system stamps files with a clock that lags by up to one scheduler tick, so a file written in the
  // run's first few milliseconds can look older than the run; the script waits past that.
  server->SendText(JobMessage("sh -c 'echo hello; echo oops >&2; sleep 0.05; echo data > results/r.txt'"));
  const auto started = Next(*server, "process:started");
  EXPECT_EQ(started.at("project-id").as_int64(), 3);
  const auto success = Next(*server, "process:success");
  EXPECT_EQ(success.at("run-id").as_string(), "run-7");
  auto upload = backend.WaitForUpload(0);
  ASSERT_TRUE(upload) << agent_->Stderr();
  EXPECT_EQ(upload->target, "/api/1/velto/upload-results");
  EXPECT_NE(upload->body.find("name=\"run-id\"\r\n\r\nrun-7\r\n"), std::string::npos);
  EXPECT_NE(upload->body.find("filename=\"r.txt\"\r\nContent-Type: application/octet-stream\r\n\r\ndata\n\r\n"),
            std::string::npos)
      << upload->body;
  ASSERT_TRUE(LogHas("Capturing file [r.txt]"));
  const std::string log = agent_->Stderr();
  EXPECT_TRUE(test::MatchesPart(
      log, R"(receive_loop\.cpp:\d+: &\{Command:job Payload:map\[automation:map\[num_of_results:5 )"
                      R"(results_path:results script_path:sh -c 'echo hello; echo oops >&2; sleep 0\.05; echo data > results/r\.txt' )"
                      R"(type:velto\] entity_object:map\[attributes:map\[project-id:3\] id:run-7\]\]\}\n)"))
      << log;
  EXPECT_NE(log.find("Current timeout [30m0s]"), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

TEST_F(ReceiveLoopTest, KillReachesOnlyTheLatestJob) {
  test::TestBackend backend;
  Start(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  server->SendText(R"({"command":"kill","payload":{"kill":true}})");
  EXPECT_TRUE(LogHas("Failed to kill the run: no job process to kill\n")) << agent_->Stderr();

  const int first = StartSleeper(*server, "run-1");
  StartSleeper(*server, "run-2");
  server->SendText(R"({"command":"x","payload":{"kill":true,"enabled":false}})");
  const auto ended = Next(*server, "process:error");
  EXPECT_EQ(ended.at("run-id").as_string(), "run-2");
  EXPECT_EQ(ended.at("exit-code").as_int64(), -1);
  EXPECT_EQ(ended.at("exit-err").as_string(), "signal: killed");
  EXPECT_TRUE(LogHas("killed the run: kill the run true\n"));
  EXPECT_EQ(::kill(first, 0), 0) << "the earlier job still runs";
  EXPECT_EQ(backend.WaitForConnection(1, 500ms), nullptr) << "kill takes precedence over enabled";

  server->SendText(R"({"payload":{"kill":true}})");
  EXPECT_TRUE(LogHas("Failed to kill the run: os: process already finished\n")) << agent_->Stderr();
  server->SendText(R"({"payload":{"kill":false}})");
  EXPECT_TRUE(LogHas("extract msg: unknown kill msg\n"));

  server->SendText(JobMessage("no-such-program-x2"));
  Next(*server, "process:failure");
  server->SendText(R"({"payload":{"kill":true}})");
  EXPECT_TRUE(LogHas("Failed to kill the run: no job process to kill\n", 2)) << "a failed start empties cmd";
}

TEST_F(ReceiveLoopTest, KillEndsTheRunsWholeProcessGroup) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // Background work of both kinds: children of the script, and an orphan that init adopted.
  server->SendText(JobMessage("sh -c 'echo $$; sleep 300 & sh -c \"sleep 300 & wait\" & (sleep 300 &); wait'"));
  const pid_t group = std::stoi(std::string(Next(*server, "process:stdout").at("text").as_string()));
  jobPids_.push_back(-group);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (test::LiveProcessesInGroup(group).size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(test::LiveProcessesInGroup(group).size(), 5u) << "the script, its inner shell and three sleeps";
  server->SendText(R"({"payload":{"kill":true}})");
  const auto ended = Next(*server, "process:error");
  EXPECT_EQ(ended.at("exit-code").as_int64(), -1);
  EXPECT_EQ(ended.at("exit-err").as_string(), "signal: killed");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(test::LiveProcessesInGroup(group).empty());
}

TEST_F(ReceiveLoopTest, ANulByteInAPathUsesNothingElse) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  std::filesystem::create_directory(dir_ / "out");
  dir_.Write("out/secret.txt", "not for the backend\n");
  // The JSON text holds the NUL byte as \u0000; cut there, the paths would name /bin/echo and secret.txt.
  auto withNul = [](std::string message) {
    for (std::size_t at; (at = message.find("NUL")) != std::string::npos;) message.replace(at, 3, "\\u0000");
    return message;
  };
  server->SendText(withNul(JobMessage("/bin/echo abNULcd", "run-1")));
  EXPECT_EQ(Next(*server, "process:failure").at("error").as_string(), "fork/exec /bin/echo: Invalid argument");
  auto failed = backend.WaitForUpload(0);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->body.find("name=\"exit-code\"\r\n\r\n126\r\n"), std::string::npos) << failed->body;

  std::string job = JobMessage("true", "run-2");
  job.replace(job.find("\"results\""), 9, "\"" + (dir_ / "out/secret.txt").string() + "NUL.xml\"");
  server->SendText(withNul(job));
  Next(*server, "process:success");
  auto uploaded = backend.WaitForUpload(1);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->body.find("filename="), std::string::npos) << uploaded->body;
  EXPECT_EQ(uploaded->body.find("not for the backend"), std::string::npos);
  EXPECT_NE(uploaded->body.find("Failed to get results file or directory info: [stat "), std::string::npos);
  EXPECT_NE(uploaded->body.find(".xml: Invalid argument]"), std::string::npos) << uploaded->body;
}

TEST_F(ReceiveLoopTest, EnabledAndClientIdReconnectWithTheNewValues) {
  test::TestBackend backend;
  Start(backend);
  auto first = backend.WaitForConnection(0);
  ASSERT_TRUE(first);
  const auto initial = Next(*first, "telemetry");
  first->SendText(R"({"command":"kill","payload":{"enabled":false}})");
  auto second = backend.WaitForConnection(1);
  ASSERT_TRUE(second) << agent_->Stderr();
  EXPECT_NE(second->Request().target.find("&enabled=false&"), std::string::npos);
  EXPECT_TRUE(first->WaitForDisconnect());
  auto resent = Next(*second, "telemetry");
  EXPECT_EQ(resent.at("enabled").as_bool(), false);
  EXPECT_EQ(resent.at("now"), initial.at("now")) << "the first message is the start-up snapshot";
  EXPECT_EQ(resent.at("uptime"), initial.at("uptime"));
  EXPECT_TRUE(LogHas("UpdateConnection successfully, enabled is  false\n"));
  EXPECT_EQ(Next(*second, "telemetry").at("enabled").as_bool(), false) << "periodic telemetry follows";

  second->SendText(JobMessage("sh -c 'echo ran'"));
  EXPECT_EQ(Next(*second, "process:stdout").at("text").as_string(), "ran") << "a disabled agent still runs jobs";

  second->SendText(R"({"command":"kill","payload":{"client-id":""}})");
  auto third = backend.WaitForConnection(2);
  ASSERT_TRUE(third) << agent_->Stderr();
  EXPECT_NE(third->Request().target.find("client-id=&enabled=false&"), std::string::npos) << third->Request().target;
  EXPECT_EQ(Next(*third, "telemetry").at("client-id").as_string(), "");
  EXPECT_TRUE(LogHas("UpdateConnection successfully, client-type is  \n"));
  EXPECT_EQ(backend.WaitForConnection(3, 3s), nullptr) << "one connection, no second reconnection";
  EXPECT_TRUE(second->WaitForDisconnect());
}

TEST_F(ReceiveLoopTest, AClientIdThatTheBackendRefusesKeepsTheStoredOne) {
  // The backend refuses a handshake whose query is past its bound, as servers do.
  test::TestBackend backend(test::TestBackend::Options{.targetLimit = 8 << 10});
  auto first = StartConnected(backend);
  ASSERT_TRUE(first);
  // A run owed the backend: a refusal still comes back at once rather than being tried again for ever.
  first->SendText(JobMessage("sleep 30", "run-owed"));
  Next(*first, "process:started");
  first->SendText(R"({"payload":{"client-id":")" + std::string(4000, '%') + R"("}})");
  auto second = backend.WaitForConnection(1, 30s);
  ASSERT_TRUE(second) << agent_->Stderr();
  EXPECT_NE(second->Request().target.find("&client-id=ci&"), std::string::npos) << second->Request().target;
  EXPECT_EQ(Next(*second, "telemetry").at("client-id").as_string(), "ci");
  EXPECT_TRUE(LogHas("Failed to UpdateConnection with new client-type: websocket: bad handshake: The WebSocket "
                     "handshake was declined by the remote peer (HTTP 414 URI Too Long); the backend refused it, so "
                     "the client-type stays [ci]\n"))
      << agent_->Stderr();
  EXPECT_EQ(Next(*second, "telemetry").at("client-id").as_string(), "ci") << "periodic telemetry follows";

  // Longer than the agent sends: refused without a new connection.
  second->SendText(R"({"payload":{"client-id":")" + std::string(100000, 'x') + R"("}})");
  EXPECT_TRUE(agent_->WaitForStderr("Failed to UpdateConnection with new client-type: it is 100000 bytes, more than "
                                    "the 4096 that the agent sends; the client-type stays [ci]\n",
                                    20s))
      << agent_->Stderr();
  EXPECT_EQ(Next(*second, "telemetry").at("client-id").as_string(), "ci");
  EXPECT_EQ(backend.WaitForConnection(2, 1s), nullptr);
  second->SendText(R"({"payload":{"kill":true}})");
  Next(*second, "process:error");
}

TEST_F(ReceiveLoopTest, ACommandDuringAFailingSendLeavesOneOpenConnection) {
  test::TestBackend backend;
  Start(backend);
  auto first = backend.WaitForConnection(0);
  ASSERT_TRUE(first);
  Next(*first, "telemetry");
  // The command goes out just before the drop, so the agent reads it from what it received and reconnects
  // for it while the main loop's next periodic send meets the dropped connection (or the one the command
  // replaced it with); however the two meet, one connection stays open.
  first->SendText(R"({"payload":{"client-id":"after"}})");
  std::this_thread::sleep_for(50ms);
  first->Drop();
  ASSERT_TRUE(LogHas("UpdateConnection successfully, client-type is  after\n")) << agent_->Stderr();
  std::this_thread::sleep_for(6s);
  std::vector<std::shared_ptr<test::ServerConnection>> open;
  for (std::size_t i = 0;; ++i) {
    auto connection = backend.WaitForConnection(i, 100ms);
    if (!connection) break;
    if (!connection->WaitForDisconnect(0ms)) open.push_back(connection);
  }
  ASSERT_EQ(open.size(), 1u) << agent_->Stderr();
  EXPECT_NE(open[0]->Request().target.find("client-id=after&"), std::string::npos);
  EXPECT_EQ(Next(*open[0], "telemetry").at("client-id").as_string(), "after");
}

TEST_F(ReceiveLoopTest, MalformedMessagesAreLoggedAndDropped) {
  test::TestBackend backend;
  Start(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  const struct {
    std::string bytes, logged;
    std::uint8_t opcode = 1;
  } rows[] = {
      {"not json", "parse: json: "},
      {"[1,2]", "parse: json: cannot decode array into the message envelope\n"},
      {R"({"command":1})", "parse: json: cannot decode number into \"command\" of type string\n"},
      {R"({"payload":"x"})", "parse: json: cannot decode string into \"payload\" of type map\n"},
      {std::string(5000, '[') + std::string(5000, ']'), "parse: json: "},
      {"null", "extract job: incoming message does not contain automation object\n"},
      {R"({"command":"job"})", "extract job: incoming message does not contain automation object\n"},
      {R"({"payload":{"enabled":"yes"}})", "extract msg: unknown enabled msg"},
      {"{\"payload\":{\"automation\":{\"type\":\"v\xff\"}}}", "incoming message automation type [v\xEF\xBF\xBD] is not supported\n", 2},
      {"{\"payload\":{\"automation\":\"" + std::string(10 << 20, 'x') + "\"}}",
       "extract job: incoming message does not contain automation object\n"},
      {JobMessage("run.sh 'open"), "Error parsing ScriptPath [run.sh 'open]: EOF found when expecting closing quote\n"},
      // A long one shows its first 4096 bytes and its length, and then the error.
      {JobMessage("run.sh '" + std::string(10000, 'a')),
       "Error parsing ScriptPath [run.sh '" + std::string(4088, 'a') +
           "... [10008 bytes]]: EOF found when expecting closing quote\n"},
  };
  for (const auto& row : rows) {
    server->SendFrame({row.opcode, true, false, row.bytes});
    ASSERT_TRUE(LogHas(row.logged)) << row.bytes.substr(0, 80) << "\n" << agent_->Stderr();
  }
  server->SendText(JobMessage("sh -c 'echo still'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "still");
  EXPECT_EQ(backend.WaitForConnection(1, 100ms), nullptr);
  EXPECT_FALSE(agent_->Wait(0ms));
}

TEST_F(ReceiveLoopTest, AfterACloseFromTheBackendTheLoopReadsTheNextConnection) {
  test::TestBackend backend;
  Start(backend);
  auto first = backend.WaitForConnection(0);
  ASSERT_TRUE(first);
  first->SendClose(4000, "bye");
  EXPECT_EQ(first->WaitForClose().value_or(""), std::string("\x0F\xA0", 2));
  EXPECT_TRUE(LogHas("read: websocket: close 4000: bye\n")) << agent_->Stderr();
  auto second = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(second) << agent_->Stderr();
  second->SendText(JobMessage("sh -c 'echo again'"));
  EXPECT_EQ(Next(*second, "process:stdout").at("text").as_string(), "again");
}

TEST_F(ReceiveLoopTest, InterruptEndsAboutOneSecondAfterTheClose) {
  for (const bool tls : {false, true}) {
    for (const bool silent : {false, true}) {
      test::TestBackend backend({.tls = tls, .ignoreClose = silent});
      std::map<std::string, std::string> env;
      if (tls) {
        env = {{"SSL_CERT_FILE", backend.Certificates()->CaFile()},
               {"SSL_CERT_DIR", backend.Certificates()->Directory()}};
      }
      Start(backend, env);
      auto server = backend.WaitForConnection(0);
      ASSERT_TRUE(server) << agent_->Stderr();
      // The interrupt is caught from the first telemetry message on; the second one is surely after that.
      Next(*server, "telemetry");
      Next(*server, "telemetry");
      const auto took = CloseAndEndOn(SIGINT, *server);
      EXPECT_GE(took, 900ms) << "tls " << tls << " silent " << silent;
      EXPECT_LT(took, 1700ms) << "tls " << tls << " silent " << silent;
      agent_->JoinReaders();
      EXPECT_EQ(agent_->Stderr().find("write close:"), std::string::npos) << agent_->Stderr();
      agent_.reset();
    }
  }
}

std::string CommandName(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST_F(ReceiveLoopTest, ABackendThatStopsReadingLeavesTheJobWritingToDiskAndLosesNoLine) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // Far more output than the pipe and TCP's buffers hold.
  constexpr int kLines = 200000;
  server->PauseReading(true);
  server->SendText(JobMessage("seq " + std::to_string(kLines)));
  std::this_thread::sleep_for(3s);
  // The job's program runs under its run's keeper, a child of the agent.
  std::vector<pid_t> programs;
  for (const pid_t keeper : test::LiveChildrenOf(agent_->Pid())) {
    for (const pid_t program : test::LiveChildrenOf(keeper)) programs.push_back(program);
  }
  EXPECT_FALSE(std::any_of(programs.begin(), programs.end(), [](int pid) { return CommandName(pid) == "seq"; }))
      << "the job wrote all of it to the run's log at its own pace";
  server->PauseReading(false);
  int next = 1;
  for (auto message = server->NextMessage(60s); message; message = server->NextMessage(60s)) {
    const auto json = boost::json::parse(message->payload).as_object();
    const auto& type = json.at("type").as_string();
    if (type == "process:stdout") {
      ASSERT_EQ(json.at("text").as_string(), std::to_string(next)) << "lines arrive in order, none lost";
      ++next;
    } else if (type == "process:success") {
      break;
    }
  }
  EXPECT_EQ(next, kLines + 1) << agent_->Stderr();
}

// A job whose output fills the pipe and TCP's buffers many times over, on a backend that reads nothing, so
// that the agent's sends block.
constexpr const char* kFlood = "seq 200000";

TEST_F(ReceiveLoopTest, InterruptEndsTheAgentWhileASendIsBlocked) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->PauseReading(true);
  server->SendText(JobMessage(kFlood));
  std::this_thread::sleep_for(3s);
  ExpectTheInterruptToEndTheAgentAtOnce();
}

TEST_F(ReceiveLoopTest, InterruptEndsTheAgentDuringReconnectionAttempts) {
  auto backend = std::make_unique<test::TestBackend>();
  ASSERT_TRUE(StartConnected(*backend));
  backend.reset();
  ASSERT_TRUE(LogHas("Attempt to reconnect")) << agent_->Stderr();
  ExpectTheInterruptToEndTheAgentAtOnce();
}

TEST_F(ReceiveLoopTest, ABackendThatStopsReadingPastTheBoundIsLeftForANewConnection) {
  test::TestBackend backend;
  constexpr auto kBound = 3s;
  Start(backend, {{"VELTO_TEST_DEAD_PEER_MS", std::to_string(std::chrono::milliseconds(kBound).count())}});
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server) << agent_->Stderr();
  Next(*server, "telemetry");
  server->PauseReading(true);
  server->SendText(JobMessage(kFlood));
  // The buffers fill within a second or two; then the bound, and the first pause of the back-off (1 s).
  auto next = backend.WaitForConnection(1, 2s + kBound + 1s + 4s);
  ASSERT_TRUE(next) << agent_->Stderr();
  Next(*next, "telemetry");
}

TEST_F(ReceiveLoopTest, AStallShorterThanTheBoundYieldsOneCatchUpMessageAndNoReconnection) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // Ticks fall due every two seconds; over a nine-second stall four or five do. One may go out before the
  // buffers fill, one write blocks, and the rest take one place in the link's queue, which goes out as one
  // catch-up message with the latest tick's snapshot; behind the output that waited with it, that may be a
  // tick after the stall.
  const std::string pausedAt = TimeStamp(std::chrono::system_clock::now());
  server->PauseReading(true);
  server->SendText(JobMessage("seq 2000000"));
  std::this_thread::sleep_for(9s);
  const std::string resumedAt = TimeStamp(std::chrono::system_clock::now());
  server->PauseReading(false);
  int stampedInStall = 0;
  for (;;) {
    auto message = server->NextMessage(60s);
    ASSERT_TRUE(message) << agent_->Stderr();
    const auto json = boost::json::parse(message->payload).as_object();
    if (json.at("type") != "telemetry") continue;
    const std::string stamp(json.at("now").as_string());
    if (stamp >= resumedAt) break;
    if (stamp >= pausedAt) ++stampedInStall;
  }
  EXPECT_LE(stampedInStall, 3) << "one catch-up, not a burst";
  EXPECT_FALSE(backend.WaitForConnection(1, 100ms)) << "no reconnection";
}

TEST_F(ReceiveLoopTest, ASlowOpeningHandshakeStillConnects) {
  test::TestBackend backend({.handshakeDelay = 3s});
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  EXPECT_TRUE(LogHas("Connected to backend successfully"));
  EXPECT_EQ(backend.AcceptedCount(), 1u) << "connected at the first attempt";
}

TEST_F(ReceiveLoopTest, GrandchildrenHoldingThePipesAreEndedWithTheChild) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // A hundred grandchildren inherit the pipes and would outlive the child; none is left once the run ended.
  const std::string marker = "31.4159";
  server->SendText(JobMessage("sh -c 'for i in $(seq 100); do sleep " + marker + " & done; echo forked'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "forked");
  const auto before = std::chrono::steady_clock::now();
  Next(*server, "process:success", 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << "the output drain is bounded";
  EXPECT_TRUE(backend.WaitForUpload(0, 10s)) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Ended 100 other processes of the run\n")) << agent_->Stderr();
  int left = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text == "sleep" + std::string(1, '\0') + marker + std::string(1, '\0')) {
      ::kill(std::stoi(entry.path().filename()), SIGKILL);
      ++left;
    }
  }
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace velto
