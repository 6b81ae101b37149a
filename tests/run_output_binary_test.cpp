// A run's output through the real binary when its connection goes: replaced by a command, dropped by the
// backend, gone for seconds while the child writes as fast as it can, gone for longer than the reconnection
// schedule, or reset on the way with bytes unacknowledged; and lines past the limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "backend/backend_link.hpp"
#include "support/relay.hpp"
#include "support/run_output_fixture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;
using test::Received;

class RunOutputTest : public test::RunOutputFixture {};

TEST_F(RunOutputTest, EveryLineOnceAndInOrderWhenTheConnectionIsReplacedMidRun) {
  enum class How { kDisableCommand, kBackendDrop };
  for (const How how : {How::kDisableCommand, How::kBackendDrop}) {
    SCOPED_TRACE(how == How::kDisableCommand ? "disable command" : "backend drop");
    test::TestBackend backend;
    auto first = StartConnected(backend);
    ASSERT_TRUE(first);
    first->SendText(JobMessage("sh -c 'for i in $(seq 80); do echo $i; sleep 0.05; done'"));
    Received received;
    while (received.lines.size() < 24) ASSERT_TRUE(TakeLine(*first, received)) << agent_->Stderr();
    if (how == How::kDisableCommand) {
      first->SendText(R"({"command":"disable","payload":{"enabled":false}})");
    } else {
      first->Drop();
    }
    // What the old connection still got, up to its end.
    for (auto message = first->NextMessage(5s); message; message = first->NextMessage(500ms)) {
      const auto json = boost::json::parse(message->payload).as_object();
      if (json.at("type") == "process:stdout") received.lines.emplace_back(json.at("text").as_string());
    }
    auto second = backend.WaitForConnection(1, 20s);
    ASSERT_TRUE(second) << agent_->Stderr();
    const auto opening = second->NextMessage();
    ASSERT_TRUE(opening);
    EXPECT_EQ(boost::json::parse(opening->payload).at("type"), "telemetry") << opening->payload;
    ASSERT_TRUE(Collect(*second, received)) << agent_->Stderr();
    EXPECT_EQ(received.final, "process:success");
    ExpectNumbers(received.lines, 80);
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

TEST_F(RunOutputTest, AFloodWhileTheBackendIsUnreachableArrivesWholeWithinTheMemoryBound) {
  auto backend = std::make_unique<test::TestBackend>();
  const std::uint16_t port = backend->Port();
  // Freed memory in AddressSanitizer's quarantine would hide what the agent holds.
  Start(*backend, {{"ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1:quarantine_size_mb=1"}});
  auto first = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  Next(*first, "telemetry");
  const long before = Memory().first;
  constexpr int kLines = 500000;
  first->SendText(JobMessage("sh -c 'sleep 1; seq " + std::to_string(kLines) + "'"));
  Next(*first, "process:started");
  backend.reset();  // nothing listens; the agent's reconnection attempts fail while the child writes
  std::this_thread::sleep_for(5s);
  ExpectNumbersOnReturn(backend, port, kLines);
  // The queue's bound, and room for what the sanitizers add to each byte the agent holds. ThreadSanitizer's
  // shadow takes four bytes for each byte written, the queue's among them, which an agent that writes faster
  // than this backend reads holds whole once the backend is back.
#if defined(__SANITIZE_THREAD__)
  constexpr long kMarginKiB = (48 << 10) + 4 * static_cast<long>(BackendLink::kQueueBound >> 10);
#elif defined(__SANITIZE_ADDRESS__)
  constexpr long kMarginKiB = 24 << 10;
#else
  constexpr long kMarginKiB = 8 << 10;
#endif
  const long peak = Memory().second;
  EXPECT_LT(peak - before, static_cast<long>(BackendLink::kQueueBound >> 10) + kMarginKiB)
      << "resident before the job " << before << " KiB, peak " << peak << " KiB";
}

// The reconnection schedule's unit, 20 ms: its seven pauses take 2.5 s rather than 127.
using test::kShortSchedule;

TEST_F(RunOutputTest, AnOutageLongerThanTheScheduleLosesNothingWhileARunIsOwed) {
  auto backend = std::make_unique<test::TestBackend>();
  const std::uint16_t port = backend->Port();
  Start(*backend, kShortSchedule);
  auto first = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  // Three seconds of lines, and then its end and its upload, all while the backend is away.
  first->SendText(JobMessage("sh -c 'for i in $(seq 30); do echo $i; sleep 0.1; done; echo x > results/r.txt'"));
  Received received;
  while (received.lines.size() < 5) ASSERT_TRUE(TakeLine(*first, received)) << agent_->Stderr();
  backend.reset();
  // What the first connection got before its end.
  for (auto message = first->NextMessage(0ms); message; message = first->NextMessage(0ms)) {
    const auto json = boost::json::parse(message->payload).as_object();
    if (json.at("type") == "process:stdout") received.lines.emplace_back(json.at("text").as_string());
  }
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(agent_->Wait(0ms)) << "alive past the schedule's seven attempts\n" << agent_->Stderr();
  EXPECT_TRUE(LogHas("Connecting to [", 9)) << "still trying: " << agent_->Stderr();

  backend = std::make_unique<test::TestBackend>(test::TestBackend::Options{.port = port});
  auto second = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(second) << agent_->Stderr();
  ASSERT_TRUE(Collect(*second, received)) << agent_->Stderr();
  EXPECT_EQ(received.final, "process:success");
  EXPECT_TRUE(received.finalAfterLines);
  ExpectNumbers(received.lines, 30);
  auto upload = backend->WaitForUpload(0, 40s);
  ASSERT_TRUE(upload) << agent_->Stderr();
  EXPECT_NE(upload->body.find("filename=\"r.txt\""), std::string::npos);
  EXPECT_FALSE(agent_->Wait(0ms));
}

TEST_F(RunOutputTest, AnAgentThatOwesNothingStillEndsAfterTheSchedule) {
  auto backend = std::make_unique<test::TestBackend>();
  Start(*backend, kShortSchedule);
  auto first = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  // Once the first telemetry is in: a backend gone before it makes the agent end at once, as a first send that
  // fails does.
  Next(*first, "telemetry");
  first.reset();
  backend.reset();
  EXPECT_EQ(agent_->Wait(30s), 1);
  agent_->JoinReaders();
  const std::string log = agent_->Stderr();
  EXPECT_NE(log.find("Failed sending message to backend:"), std::string::npos) << log;
  std::size_t connecting = 0;
  for (auto at = log.find("Connecting to ["); at != std::string::npos; at = log.find("Connecting to [", at + 1)) {
    ++connecting;
  }
  EXPECT_EQ(connecting, 8u) << "the first connection, then seven attempts\n" << log;
}

TEST_F(RunOutputTest, AResetOnTheWayLosesOnlyWhatTheRelayNeverRead) {
  test::TestBackend backend;
  test::Relay relay(backend.Port());
  Start("ws://127.0.0.1:" + std::to_string(relay.Port()));
  auto first = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  Next(*first, "telemetry");
  constexpr int kLines = 200000;
  first->SendText(JobMessage("seq " + std::to_string(kLines)));
  Received received;
  while (received.lines.size() < 1000) ASSERT_TRUE(TakeLine(*first, received)) << agent_->Stderr();
  // The relay reads nothing for a second: its kernel takes, and acknowledges, what its buffer holds, and the
  // agent's kernel holds the rest, unacknowledged. Then the relay resets the agent's connection.
  relay.PauseClients(true);
  std::this_thread::sleep_for(1s);
  const std::size_t unread = relay.ResetClients();
  relay.PauseClients(false);
  std::size_t smallest = SIZE_MAX;
  for (auto message = first->NextMessage(2s); message; message = first->NextMessage(500ms)) {
    smallest = std::min(smallest, message->payload.size());
    const auto json = boost::json::parse(message->payload).as_object();
    if (json.at("type") == "process:stdout") received.lines.emplace_back(json.at("text").as_string());
  }
  auto second = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(second) << agent_->Stderr();
  ASSERT_TRUE(Collect(*second, received, 60s)) << agent_->Stderr();
  EXPECT_EQ(received.final, "process:success");
  EXPECT_TRUE(received.finalAfterLines);
  // Every line at most once and in order; the lines missing are those the relay's kernel took and the relay
  // never read, so their events fit in its unread bytes.
  int previous = 0;
  for (const std::string& line : received.lines) {
    const int number = std::stoi(line);
    ASSERT_GT(number, previous) << "out of order or twice";
    previous = number;
  }
  EXPECT_EQ(previous, kLines);
  const std::size_t missing = kLines - received.lines.size();
  RecordProperty("lines_missing", std::to_string(missing));
  RecordProperty("bytes_unread_by_relay", std::to_string(unread));
  EXPECT_LE(missing * std::min<std::size_t>(smallest, 64), unread)
      << missing << " lines missing, " << unread << " bytes unread by the relay\n" << agent_->Stderr();
  EXPECT_TRUE(LogHas("messages that the backend's TCP did not acknowledge")) << agent_->Stderr();
}

TEST_F(RunOutputTest, AKillWhileTheOutputWaitsEndsTheRunAfterItsLastLine) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->PauseReading(true);
  // 20 MB of lines of 999 digits, so that the socket's buffers and the link's queue are full long before the
  // kill, which comes while the job sleeps and its lines wait.
  server->SendText(JobMessage("sh -c 'seq -f %0999.0f 20000; exec sleep 300'"));
  std::this_thread::sleep_for(3s);
  server->SendText(R"({"payload":{"kill":true}})");
  ASSERT_TRUE(LogHas("killed the run: kill the run true\n")) << agent_->Stderr();
  server->PauseReading(false);
  Received received;
  ASSERT_TRUE(Collect(*server, received)) << agent_->Stderr();
  EXPECT_EQ(received.final, "process:error");
  EXPECT_TRUE(received.finalAfterLines);
  // Every line once and in order.
  ASSERT_EQ(received.lines.size(), 20000u);
  for (std::size_t i = 0; i < received.lines.size(); ++i) {
    ASSERT_EQ(received.lines[i], fmt::format("{:0999}", i + 1)) << i;
  }
}

TEST_F(RunOutputTest, AFloodInOneRunLeavesAnotherRunsLinesFlowingToASlowBackend) {
  // A backend that reads about 80 KB a second, and a run that writes a megabyte of lines a second, without end.
  test::TestBackend backend(test::TestBackend::Options{.readBytes = 4096, .readPause = 50ms});
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'while :; do seq -f %0200.0f 5000; sleep 1; done'", "flood"));
  std::this_thread::sleep_for(3s);
  // Another run, of a line each tenth of a second, beside it.
  server->SendText(JobMessage("sh -c 'for i in $(seq 50); do echo other-$i; sleep 0.1; done'", "other"));
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::string> others;
  while (others.size() < 50 && std::chrono::steady_clock::now() - sent < 60s) {
    const auto message = server->NextMessage(1s);
    if (!message) continue;
    const auto json = boost::json::parse(message->payload).as_object();
    if (json.at("type") == "process:stdout" && json.at("text").as_string().starts_with("other-")) {
      others.emplace_back(json.at("text").as_string());
      if (others.size() == 1) {
        RecordProperty("first_other_line_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - sent)
                                                                 .count()));
      }
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  RecordProperty("other_lines_ms", std::to_string(took.count()));
  ASSERT_EQ(others.size(), 50u) << "in 60 s\n" << agent_->Stderr();
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i], fmt::format("other-{}", i + 1));
}

TEST_F(RunOutputTest, TheUploadStartsOnceTheFinalEventIsWritten) {
  test::TestBackend backend;
  Start(backend, test::kShortSchedule);
  auto first = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  Next(*first, "telemetry");
  first->SendText(JobMessage("sh -c 'sleep 1; echo x > results/r.txt; exit 3'"));
  Next(*first, "process:started");
  // The run ends while the link has no connection, and its final event waits for the next one; the upload
  // endpoint answers meanwhile.
  backend.HoldHandshakes(true);
  first->Drop();
  ASSERT_TRUE(LogHas("Non-zero exit code: exit status 3\n")) << agent_->Stderr();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(backend.UploadCount(), 0u) << "uploaded before the final event was written\n" << agent_->Stderr();
  backend.HoldHandshakes(false);
  auto second = backend.WaitForConnection(1, 30s);
  ASSERT_TRUE(second) << agent_->Stderr();
  EXPECT_EQ(Next(*second, "process:error").at("exit-code").as_int64(), 3);
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload) << agent_->Stderr();
  EXPECT_NE(upload->body.find("filename=\"r.txt\""), std::string::npos);
}

TEST_F(RunOutputTest, ARunWhoseKeeperIsSlowToEndHoldsUpNoOtherRunsOutput) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo $PPID $$; exec sleep 300'", "slow-end"));
  const std::string pids(Next(*server, "process:stdout").at("text").as_string());
  const pid_t keeper = std::stoi(pids);
  const pid_t program = std::stoi(pids.substr(pids.find(' ') + 1));
  jobPids_.push_back(program);
  // The keeper records the run's end just before it ends; here it is stopped in between, as a keeper that is
  // traced or starved of the processor would be.
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  struct Continued {
    pid_t pid;
    ~Continued() { ::kill(pid, SIGCONT); }
  } continued{keeper};
  std::filesystem::path log;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / ".runs")) {
    if (entry.path().extension() == ".log") log = entry.path();
  }
  RunLogHeader header;
  header.size = sizeof(RunLogEnded);
  header.kind = RunLogKind::kEnded;
  std::string record(reinterpret_cast<const char*>(&header), sizeof header);
  const RunLogEnded ended{};
  record.append(reinterpret_cast<const char*>(&ended), sizeof ended);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << log;
  ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(fd);
  std::this_thread::sleep_for(300ms);
  server->SendText(JobMessage("sh -c 'echo other-line'", "other"));
  // The other run's line goes out while the first run's end waits for its keeper.
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "slow-end") {
    const auto message = server->NextMessage(20s);
    ASSERT_TRUE(message) << agent_->Stderr();
    const auto json = boost::json::parse(message->payload).as_object();
    if (json.at("type") == "process:stdout" && json.at("text") == "other-line") seen.emplace_back("other-line");
    if (json.at("type") == "process:success") seen.emplace_back(json.at("run-id").as_string());
    if (!seen.empty() && seen.back() == "other-line") {
      // Now the keeper may end, once its program has.
      ::kill(program, SIGKILL);
      ::kill(keeper, SIGCONT);
    }
  }
  EXPECT_EQ(seen.front(), "other-line") << agent_->Stderr();
}

TEST_F(RunOutputTest, ALongLineGoesInPiecesAndEveryLaterLineFollows) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'head -c 70000 /dev/zero | tr \"\\0\" x; echo; seq 100000'"));
  Received received;
  ASSERT_TRUE(Collect(*server, received)) << agent_->Stderr();
  EXPECT_EQ(received.final, "process:success");
  ASSERT_GE(received.lines.size(), 2u);
  EXPECT_EQ(received.lines[0], std::string(65535, 'x'));
  EXPECT_EQ(received.lines[1], std::string(70000 - 65535, 'x'));
  received.lines.erase(received.lines.begin(), received.lines.begin() + 2);
  ExpectNumbers(received.lines, 100000);
}

}  // namespace
}  // namespace velto
