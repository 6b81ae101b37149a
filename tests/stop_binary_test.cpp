// How the real binary stops: SIGQUIT lets the running jobs finish and upload first, SIGINT stops at once, a
// failed start's upload holds up no command; and what it tells a service manager on its notify socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/json/parse.hpp>
#include <set>

#include "agent/receive_loop.hpp"
#include "base/file.hpp"
#include "support/agent_test.hpp"
#include "support/pattern.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

class StopTest : public test::AgentTest {
 protected:
  // The messages on server up to and including the first of type.
  std::vector<boost::json::object> Until(test::ServerConnection& server, const std::string& type) {
    std::vector<boost::json::object> seen;
    for (auto message = server.NextMessage(30s); message; message = server.NextMessage(30s)) {
      seen.push_back(boost::json::parse(message->payload).as_object());
      if (seen.back().at("type").as_string() == type) return seen;
    }
    ADD_FAILURE() << "no " << type << "; log:\n" << agent_->Stderr();
    return seen;
  }
};

TEST_F(StopTest, SigquitLetsTheRunsFinishRefusesNewJobsThenCloses) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'sleep 2; echo one'", "run-1"));
  server->SendText(JobMessage("sh -c 'sleep 4; echo two'", "run-2"));
  Next(*server, "process:started");
  Next(*server, "process:started");
  EXPECT_EQ(std::ranges::count_if(std::filesystem::directory_iterator(dir_ / ".runs"),
                                  [](const auto& entry) { return entry.path().extension() == ".run"; }),
            2)
      << "both runs recorded";
  agent_->Signal(SIGQUIT);
  ASSERT_TRUE(LogHas("stopping: waiting for 2 runs\n")) << agent_->Stderr();
  agent_->Signal(SIGQUIT);  // changes nothing
  server->SendText(JobMessage("sh -c 'echo never'", "run-3"));
  const auto refused = Next(*server, "process:failure");
  EXPECT_EQ(refused.at("run-id"), "run-3");
  EXPECT_EQ(refused.at("error"), kStoppingError);

  std::set<std::string> ended;
  bool disabled = false;
  while (ended.size() < 2) {
    const auto seen = Until(*server, "process:success");
    if (seen.empty() || seen.back().at("type") != "process:success") break;
    for (const auto& message : seen) {
      disabled |= message.at("type") == "telemetry" && !message.at("enabled").as_bool();
    }
    ended.insert(std::string(seen.back().at("run-id").as_string()));
  }
  EXPECT_EQ(ended, (std::set<std::string>{"run-1", "run-2"}));
  EXPECT_TRUE(disabled) << "telemetry reports the agent disabled while it stops";
  EXPECT_EQ(server->WaitForClose(10s).value_or(""), "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / ".runs")) << "a drain leaves no run for the next start";
  agent_->JoinReaders();
  EXPECT_TRUE(LogHas("stopping: every run has ended\n")) << agent_->Stderr();
  std::set<std::string> uploaded;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto upload = backend.WaitForUpload(i, 0s);
    ASSERT_TRUE(upload) << "three uploads before the end";
    for (const char* run : {"run-1", "run-2", "run-3"}) {
      if (upload->body.find(std::string("name=\"run-id\"\r\n\r\n") + run + "\r\n") != std::string::npos) {
        uploaded.insert(run);
      }
    }
    if (upload->body.find("name=\"run-id\"\r\n\r\nrun-3\r\n") != std::string::npos) {
      EXPECT_NE(upload->body.find("name=\"exit-code\"\r\n\r\n126\r\n"), std::string::npos) << upload->body;
    }
  }
  EXPECT_EQ(uploaded, (std::set<std::string>{"run-1", "run-2", "run-3"}));
}

TEST_F(StopTest, SigintStopsAtOnceAlsoDuringAStopThatWaits) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo $$; exec sleep 60'"));
  jobPids_.push_back(std::stoi(std::string(Next(*server, "process:stdout").at("text").as_string())));
  agent_->Signal(SIGQUIT);
  ASSERT_TRUE(LogHas("stopping: waiting for 1 run\n")) << agent_->Stderr();
  EXPECT_LT(CloseAndEndOn(SIGINT, *server), 2500ms);
}

// A signal to every process of a service (systemctl kill's default) reaches the agent and its job at once: the
// run that ends during the stop can't send its end on the closing connection, so it keeps its record, and the
// next start sends the end and uploads the run.
TEST_F(StopTest, ARunThatEndsDuringASigintStopIsEndedByTheNextStart) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo ready; while [ ! -e go ]; do sleep 0.01; done; exit 9'", "run-1"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "ready");
  agent_->Signal(SIGINT);
  ASSERT_TRUE(LogHas("interrupt\n")) << agent_->Stderr();
  dir_.Write("go", "");
  EXPECT_EQ(server->WaitForClose().value_or(""), "\x03\xE8");
  EXPECT_EQ(agent_->Wait(10s), 0);
  EXPECT_FALSE(backend.WaitForUpload(0, 0s)) << "no upload once the stop began";
  EXPECT_EQ(std::ranges::count_if(std::filesystem::directory_iterator(dir_ / ".runs"),
                                  [](const auto& entry) { return entry.path().extension() == ".run"; }),
            1)
      << "the run's record stays for the next start";

  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  const auto ended = Next(*again, "process:error");
  EXPECT_EQ(ended.at("run-id").as_string(), "run-1");
  EXPECT_EQ(ended.at("exit-code").as_int64(), 9);
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_TRUE(RunsRecordedGone());
}

TEST_F(StopTest, SigquitWithoutARunStopsAsSigintDoes) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // The signals are caught from the first telemetry message on; the second one is surely after that.
  Next(*server, "telemetry");
  const auto took = CloseAndEndOn(SIGQUIT, *server);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  agent_->JoinReaders();
  EXPECT_NE(agent_->Stderr().find("stopping: no run to wait for\n"), std::string::npos) << agent_->Stderr();
}

TEST_F(StopTest, AFailedStartsUploadHoldsUpNoCommand) {
  test::TestBackend backend({.unansweredUploads = true});
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("no-such-program-x3"));
  Next(*server, "process:failure");
  ASSERT_TRUE(backend.WaitForUpload(0)) << "the upload waits for an answer that never comes";
  server->SendText(R"({"payload":{"kill":true}})");
  EXPECT_TRUE(LogHas("Failed to kill the run: no job process to kill\n")) << agent_->Stderr();
}

// A datagram socket at a path of the test's, as a service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    const timeval tenSeconds{10, 0};
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds), 0);
  }
  const std::string& Path() const { return path_; }
  // The next datagram that holds text, skipping others; empty after ten seconds without one.
  std::string Next(const std::string& text) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
      if (got < 0) return "";
      std::string datagram(buffer, static_cast<std::size_t>(got));
      if (datagram.find(text) != std::string::npos) return datagram;
    }
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

TEST_F(StopTest, TellsTheServiceManagerItsState) {
  NotifySocket notify(dir_ / "notify");
  auto backend = std::make_unique<test::TestBackend>();
  Start(*backend, {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "60000000"}});
  EXPECT_EQ(notify.Next("READY=1"), "READY=1\nSTATUS=connected to 127.0.0.1");
  EXPECT_EQ(notify.Next("WATCHDOG"), "WATCHDOG=1") << "fed as the agent ticks";
  backend.reset();
  // After pauses of one second, then two more.
  const std::string first = notify.Next("STATUS=reconnecting"), second = notify.Next("STATUS=reconnecting");
  EXPECT_TRUE(test::MatchesWhole(first, R"(STATUS=reconnecting, attempt 1, backend away for [12]s, 0 runs waiting)"))
      << first;
  EXPECT_TRUE(test::MatchesWhole(second, R"(STATUS=reconnecting, attempt 2, backend away for [34]s, 0 runs waiting)"))
      << second;
}

}  // namespace
}  // namespace velto
