// The reference backend (velto-backend) against clients that do not play fair: uploads that announce more than
// they send, name runs that were never sent, or hold thousands of parts; connections by the hundred that
// trickle or send nothing; a console that never reads; an agent whose telemetry is of the wrong kind, or
// that invents runs and sends lines of many MiB; a proxy that drops the upgrade of the agents' route; and
// file names that are not safe in a link.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/reference_backend.hpp"
#include "support/reference_clients.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::AnswerHead;
using test::ConnectToPort;
using test::JobBody;
using test::Multipart;
using test::RawAgent;
using test::SendAll;
using test::UploadHead;
using test::ReferenceBackend;
using test::Upload;

// A backend with one stand-in agent, a-1, and the run r-1 sent to it.
class HostileTest : public ::testing::Test {
 protected:
  explicit HostileTest(std::vector<std::string> arguments = {}, std::vector<std::string> launcher = {})
      : backend_(std::move(arguments), nullptr, std::move(launcher)) {
    agent_ = std::make_unique<RawAgent>(backend_, "a-1");
    EXPECT_EQ(backend_.WaitForAgent(), "a-1");
    auto job = JobBody("a-1", "true");
    job["run_id"] = "r-1";
    EXPECT_EQ(backend_.PostJson("/api/jobs", job).status, 201);
  }

  json::object Run(const std::string& runID = "r-1") {
    return backend_.GetJson("/api/run?agent-id=a-1&run-id=" + runID).as_object();
  }

  ReferenceBackend backend_;
  std::unique_ptr<RawAgent> agent_;
};

TEST_F(HostileTest, AnUploadIsRefusedAsSoonAsItsPartsTellAndNeverHeldWhole) {
  const std::string fields = "--BOUND\r\nContent-Disposition: form-data; name=\"agent-id\"\r\n\r\na-1\r\n"
                             "--BOUND\r\nContent-Disposition: form-data; name=\"run-id\"\r\n\r\n";
  const std::string file = "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"results\"; filename=\"a\"\r\n\r\n";
  std::string manyParts = fields + "r-1";
  for (int n = 0; n < 3000; ++n) manyParts += file + "x";
  const struct {
    const char* name;
    std::string sent;       // the body's first bytes, all that is sent
    std::uint64_t length;  // what the header announces
    const char* answer;
  } rows[] = {
      // A run that was never sent: refused at the first file part, long before the body's announced end.
      {"a run never sent", fields + "r-9" + file + std::string(1000, 'x'), 300'000'000,
       "upload refused: no run r-9 was sent to agent a-1"},
      {"no run named", "--BOUND\r\nContent-Disposition: form-data; name=\"agent-id\"\r\n\r\na-1" + file + "x",
       300'000'000, "upload refused: upload without an agent-id or run-id field"},
      {"thousands of parts", manyParts, manyParts.size() + 100, "upload refused: an upload has at most 500 parts"},
      {"fields past their bound", fields + std::string(70 << 10, 'f'), 300'000'000,
       "upload refused: an upload's text fields hold at most 65536 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const UniqueFd socket = ConnectToPort(backend_.Port());
    const auto start = std::chrono::steady_clock::now();
    SendAll(socket, UploadHead(row.length) + row.sent);
    const std::string head = AnswerHead(socket);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "answered before the body's end";
    EXPECT_TRUE(head.starts_with("HTTP/1.1 4")) << head;
    EXPECT_TRUE(backend_.Program().WaitForStderr(row.answer, 5000ms)) << backend_.Log();
  }
  // Nothing of them was kept.
  EXPECT_TRUE(Run().at("files").as_array().empty());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(backend_.DataFolder())) {
    EXPECT_FALSE(entry.is_regular_file() && entry.path().parent_path().filename() != "data") << entry.path();
  }
  // Hundreds of parts of one name are stored under names of their own, and an upload still goes through.
  std::vector<std::pair<std::string, std::string>> files(400, {"a", "x"});
  const auto answer = Upload(backend_, Multipart({{"agent-id", "a-1"}, {"run-id", "r-1"}}, files));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const auto stored = Run().at("files").as_array();
  ASSERT_EQ(stored.size(), 400u);
  EXPECT_EQ(stored[0].at("name"), "a");
  EXPECT_EQ(stored[399].at("name"), "a-400");
}

class SmallRunBound : public HostileTest {
 protected:
  SmallRunBound() : HostileTest({"--max-run-bytes", "40960"}) {}
};

TEST_F(SmallRunBound, EmptyFilesCountTowardTheRunsBound) {
  // Each file takes a 4 KiB block at least: ten fit in 40960 bytes, eleven do not.
  const std::vector<std::pair<std::string, std::string>> ten(10, {"empty", ""}), eleven(11, {"empty", ""});
  const auto refused = Upload(backend_, Multipart({{"agent-id", "a-1"}, {"run-id", "r-1"}}, eleven));
  EXPECT_EQ(refused.status, 413) << refused.body;
  EXPECT_EQ(json::parse(refused.body).at("error"), "upload refused: the run's files would take more than the bound "
                                                   "of 40960 bytes");
  const auto stored = Upload(backend_, Multipart({{"agent-id", "a-1"}, {"run-id", "r-1"}}, ten));
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(Run().at("files").as_array().size(), 10u);
}

// The backend allowed 256 descriptors, as a service's default might be.
class FewDescriptors : public HostileTest {
 protected:
  FewDescriptors() : HostileTest({}, {"/usr/bin/prlimit", "--nofile=256:256", "--"}) {}
};

TEST_F(FewDescriptors, ConnectionsThatSendNothingOrTrickleLeaveRoomForAgentsAndTheConsole) {
  // Three hundred connections: some send nothing, some a header and then a body a byte at a time.
  std::vector<UniqueFd> idle;
  for (int n = 0; n < 300; ++n) {
    idle.push_back(ConnectToPort(backend_.Port()));
    if (n % 3 == 0) SendAll(idle.back(), UploadHead(1'000'000) + "-");
  }
  // The console and a new agent are served meanwhile.
  const auto start = std::chrono::steady_clock::now();
  const auto agents = backend_.Get("/api/agents");
  EXPECT_EQ(agents.status, 200) << agents.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  RawAgent second(backend_, "a-2");
  EXPECT_FALSE(backend_.WaitFor("/api/agents", [](const json::value& v) {
                         return v.at("agents").as_array().size() == 2;
                       }).is_null());
  // A body that keeps coming, a byte a second, is refused for its rate, and its upload's place is given back.
  const UniqueFd slow = ConnectToPort(backend_.Port());
  SendAll(slow, UploadHead(1'000'000));
  std::string head;
  for (int tick = 0; tick < 25 && head.empty(); ++tick) {
    static_cast<void>(::send(slow.Get(), "-", 1, MSG_NOSIGNAL));
    std::this_thread::sleep_for(1s);
    char chunk[512];
    const ssize_t got = ::recv(slow.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) head.assign(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 408")) << head;
  const auto upload = Upload(backend_, Multipart({{"agent-id", "a-1"}, {"run-id", "r-1"}}, {{"r.txt", "r"}}));
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(backend_.Log().find("accept: "), std::string::npos) << "no descriptor ran out\n" << backend_.Log();
}

TEST_F(HostileTest, AConsoleThatNeverReadsIsDropped) {
  const UniqueFd console = ConnectToPort(backend_.Port());
  // A small receive buffer, so that the backend's queue fills soon.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(console.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  SendAll(console, "GET /ws/console HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend_.Port()) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: " +
                       backend_.Cookie() + "\r\n\r\n");
  ASSERT_TRUE(AnswerHead(console).starts_with("HTTP/1.1 101")) << backend_.Log();
  agent_->Send(R"({"type":"process:started","run-id":"r-1","project-id":1})");
  const std::string line =
      json::serialize(json::object{{"type", "process:stdout"}, {"text", std::string(1000, 'l')}});
  for (int n = 0; n < 20000 && backend_.Log().find("dropping a connection") == std::string::npos; ++n) {
    agent_->Send(line);
  }
  EXPECT_TRUE(backend_.Program().WaitForStderr("dropping a connection that does not read what is sent to it", 20000ms))
      << backend_.Log();
  EXPECT_EQ(backend_.Get("/api/agents").status, 200);
}

TEST_F(HostileTest, AnAgentsBadTelemetryInventedRunsAndHugeLinesSpoilNothingElse) {
  const std::string good = R"({"type":"telemetry","load":{"load1":0.5,"load5":0.4,"load15":0.3}})";
  agent_->Send(good);
  agent_->Send(R"({"type":"telemetry","load":{"load1":"high","load5":0.4,"load15":0.3}})");
  EXPECT_TRUE(backend_.Program().WaitForStderr("agent a-1: telemetry refused: load.load1 is not a number", 10000ms))
      << backend_.Log();
  const auto agent = backend_.GetJson("/api/agents").at("agents").at(0);
  EXPECT_EQ(agent.at("telemetry").at("load").at("load1"), 0.5) << "the last good telemetry stays";
  EXPECT_EQ(agent.at("bad-messages"), 1);

  // Lines of a mebibyte each: a run keeps 64 MiB of them.
  agent_->Send(R"({"type":"process:started","run-id":"big","project-id":1})");
  const std::string line =
      json::serialize(json::object{{"type", "process:stdout"}, {"text", std::string(1 << 20, 'l')}});
  for (int n = 0; n < 70; ++n) agent_->Send(line);
  const auto big = backend_.WaitFor("/api/run?agent-id=a-1&run-id=big", [](const json::value& run) {
    return run.at("line-count").as_int64() + run.at("dropped-lines").as_int64() == 70;
  });
  ASSERT_FALSE(big.is_null()) << backend_.Log();
  EXPECT_EQ(big.at("line-count"), 64);
  EXPECT_TRUE(backend_.Program().WaitForStderr("run big: lines past", 5000ms)) << backend_.Log();

  // Runs that the agent makes up: a hundred are kept ("big" and own-0 to own-98), with r-1 sent here besides;
  // the events of the other 51 are dropped, and said once.
  for (int n = 0; n < 150; ++n) {
    agent_->Send(json::serialize(json::object{{"type", "process:started"}, {"run-id", "own-" + std::to_string(n)}}));
  }
  EXPECT_TRUE(backend_.Program().WaitForStderr(
      "run own-99: more than 100 runs that this backend did not send; their events are dropped", 10000ms))
      << backend_.Log();
  const auto counted = backend_.WaitFor("/api/agents", [](const json::value& v) {
    return v.at("agents").at(0).at("bad-messages").as_int64() == 1 + 51;
  });
  EXPECT_FALSE(counted.is_null());
  EXPECT_EQ(backend_.GetJson("/api/runs").at("runs").as_array().size(), 1u + 100u);
  EXPECT_EQ(backend_.Log().find("own-100"), std::string::npos) << "said once";
}

TEST_F(HostileTest, TheAgentsTokenIsNeverLoggedAndEveryFileNameMakesAWorkingLink) {
  // A proxy that drops the upgrade makes the agents' route a plain GET.
  const auto plain = test::HttpFetch("GET", backend_.HttpUrl() + "/ws/velto?agent-id=a-9&api-token=" +
                                                ReferenceBackend::kToken);
  EXPECT_GE(plain.status, 400);
  EXPECT_TRUE(backend_.Program().WaitForStderr("GET /ws/velto: ", 5000ms)) << backend_.Log();
  EXPECT_EQ(backend_.Log().find(ReferenceBackend::kToken), std::string::npos) << backend_.Log();

  const std::vector<std::pair<std::string, std::string>> files{
      {"50%.txt", "percent"}, {"a+b.txt", "plus"}, {"what?.txt", "question"}, {"c#1.txt", "hash"},
      {"two words.txt", "blank"}, {"caf\xC3\xA9.txt", "utf-8"}};
  const auto upload = Upload(backend_, Multipart({{"agent-id", "a-1"}, {"run-id", "r-1"}}, files));
  ASSERT_EQ(upload.status, 200) << upload.body;
  const auto stored = Run().at("files").as_array();
  ASSERT_EQ(stored.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(stored[i].at("name"), files[i].first.c_str());
    const auto file = backend_.Get(std::string(stored[i].at("url").as_string()));
    EXPECT_EQ(file.status, 200) << stored[i].at("url");
    EXPECT_EQ(file.body, files[i].second) << stored[i].at("url");
  }
}

}  // namespace
}  // namespace velto
