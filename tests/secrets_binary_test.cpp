// Secrets and the backend's reach, through the real binary: the API token stays out of uploads, the process
// list and the log; no credential of a URL reaches the log; a backend's message can neither make the agent
// hold what it likes nor forge entries in its log.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "net/websocket.hpp"
#include "support/agent_test.hpp"
#include "support/pattern.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A job message for script whose results are at resultsPath; extra entries go into the payload.
std::string Job(const std::string& script, const std::string& resultsPath, const std::string& runID,
                const boost::json::object& extra = {}, const std::string& command = "job") {
  boost::json::object payload{
      {"automation", boost::json::object{{"type", "velto"}, {"script_path", script}, {"results_path", resultsPath},
                                         {"num_of_results", 5}}},
      {"entity_object", boost::json::object{{"id", runID}, {"attributes", boost::json::object{{"project-id", 3}}}}}};
  for (const auto& entry : extra) payload.insert(entry);
  return boost::json::serialize(boost::json::object{{"command", command}, {"payload", payload}});
}

class SecretsTest : public test::AgentTest {};

TEST_F(SecretsTest, TheConfigurationFileIsNeverUploadedWhateverLinkLeadsToIt) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // The file clock lags by up to a scheduler tick, so the script waits before it writes its results.
  server->SendText(Job("sh -c 'sleep 0.05; echo data > results/r.txt; ln -s r.txt results/r-link; "
                       "ln -s ../.config results/token-link'",
                       "results", "run-1"));
  server->SendText(Job("true", ".config", "run-2"));
  server->SendText(Job("ln .config hard-link", "hard-link", "run-3"));
  for (std::size_t i = 0; i < 3; ++i) {
    auto upload = backend.WaitForUpload(i, 20s);
    ASSERT_TRUE(upload) << agent_->Stderr();
    EXPECT_EQ(upload->body.find("secret-token"), std::string::npos) << upload->body;
    if (upload->body.find("run-1") != std::string::npos) {
      EXPECT_NE(upload->body.find("filename=\"r.txt\"\r\nContent-Type: application/octet-stream\r\n\r\ndata\n"),
                std::string::npos);
      EXPECT_NE(upload->body.find("filename=\"r-link\"\r\nContent-Type: application/octet-stream\r\n\r\ndata\n"),
                std::string::npos)
          << "other links are sent as before";
    }
  }
  for (const char* path : {"results/token-link", ".config", "hard-link"}) {
    EXPECT_TRUE(LogHas(std::string("Leaving out file [") + path + "]: it is the agent's configuration file"))
        << agent_->Stderr();
  }
}

TEST_F(SecretsTest, TheTokenLeavesTheProcessListAsSoonAsItIsRead) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const std::string cmdline = ReadWholeFile("/proc/" + std::to_string(agent_->Pid()) + "/cmdline").value_or("");
  EXPECT_EQ(cmdline.find("secret-token"), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("-api-token\0***\0", 15)), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(backend.Url()), std::string::npos) << "the other options stay as they were";
  EXPECT_EQ(agent_->Stderr().find("secret-token"), std::string::npos);
  EXPECT_NE(server->Request().target.find("api-token=secret-token"), std::string::npos)
      << "the backend still gets the token";
}

TEST_F(SecretsTest, ATokenFileKeepsTheTokenOutOfTheArgumentsAltogether) {
  test::TestBackend backend;
  // Relative to where the agent was started, not to the agent directory that it moves into.
  test::TempDir elsewhere;
  ASSERT_TRUE(ReplaceFile((elsewhere / "token").string(), "  file-token\r\n", 0600));
  agent_ = std::make_unique<test::Child>(
      std::vector<std::string>{(dir_ / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token-file",
                               "token"},
      test::ChildOptions{.workingDirectory = elsewhere.Path().string()});
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  EXPECT_NE(server->Request().target.find("api-token=file-token&"), std::string::npos) << server->Request().target;
  const std::string cmdline = ReadWholeFile("/proc/" + std::to_string(agent_->Pid()) + "/cmdline").value_or("");
  EXPECT_NE(cmdline.find(std::string("-api-token-file\0token\0", 22)), std::string::npos) << cmdline;
  EXPECT_EQ(agent_->Stderr().find("file-token"), std::string::npos);
  agent_.reset();
  EXPECT_NE(ReadWholeFile((dir_ / ".config").string()).value_or("").find("\"api-token\": \"file-token\""),
            std::string::npos)
      << "stored as a token given on the command line is";

  // A file that is not a token's ends the start as a first run's missing option does.
  const struct {
    std::string content;  // none: no file
    std::string message;
  } rows[] = {
      {"", "holds no token"},
      {"one\ntwo\n", "holds more than one line"},
      {std::string(20000, 't'), "is larger than 16384 bytes: not a token"},
  };
  for (const auto& row : rows) {
    const std::string path = (elsewhere / "bad").string();
    ASSERT_TRUE(ReplaceFile(path, row.content, 0600));
    const auto ended = test::RunToEnd({(dir_ / "velto-agent").string(), "-api-token-file", path});
    EXPECT_EQ(ended.status, 1) << row.message;
    EXPECT_NE(ended.out.find("Failed to read the API token: " + path + " " + row.message + "\nHit Enter to exit\n"),
              std::string::npos)
        << ended.out;
  }
  const auto missing = test::RunToEnd({(dir_ / "velto-agent").string(), "-api-token-file", "/nonexistent/token"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Failed to read the API token: open /nonexistent/token: No such file or directory"),
            std::string::npos)
      << missing.out;
}

TEST_F(SecretsTest, NoCredentialOfAUrlReachesTheLog) {
  // Nothing listens on port 1 of loopback.
  const struct {
    std::string backendUrl, proxy, shown;
  } rows[] = {
      {"ws://user:hunter2@127.0.0.1:1", "", "Connecting to [ws://***@127.0.0.1:1/ws/velto?"},
      {"ws://127.0.0.1:1", "http://user:hunter2@127.0.0.1:no-port", "parse \"http://***@127.0.0.1:no-port\""},
      {"ws://127.0.0.1:1", "user:hunter2%zz@127.0.0.1:1",
       "invalid proxy address: the user information is not validly escaped"},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    std::filesystem::create_symlink(VELTO_AGENT_BINARY, dir / "velto-agent");
    test::ChildOptions options{.unsetEnv = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}};
    if (!row.proxy.empty()) options.setEnv["HTTP_PROXY"] = row.proxy;
    const auto run = test::RunToEnd({(dir / "velto-agent").string(), "-backend-url", row.backendUrl, "-api-token",
                                     "secret-token"},
                                    options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(row.shown), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret-token"), std::string::npos) << run.err;
  }
}

TEST_F(SecretsTest, AMessageOverTheLimitEndsItsConnectionAndTheAgentConnectsAgain) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // In fragments, none of them too big on its own: the limit holds for the message they make.
  const std::string MiB(1 << 20, 'x');
  server->SendFrame({1, false, false, MiB});
  for (std::size_t sent = MiB.size(); sent <= kReadMessageMax; sent += MiB.size()) {
    server->SendFrame({0, false, false, MiB});
  }
  server->SendFrame({0, true, false, "end"});
  EXPECT_TRUE(server->WaitForDisconnect(20s));
  const std::string line = "read: websocket: read: a message longer than 16777216 bytes, the most that is read; "
                           "the connection is closed\n";
  EXPECT_TRUE(LogHas(line)) << agent_->Stderr();

  // One frame that announces more than the limit is refused as soon as its header arrives, with 1009.
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  Next(*again, "telemetry");
  again->SendText(std::string(kReadMessageMax + 1, 'y'));
  EXPECT_EQ(again->WaitForClose(20s).value_or("").substr(0, 2), "\x03\xF1");
  EXPECT_TRUE(LogHas(line, 2)) << agent_->Stderr();
  auto third = backend.WaitForConnection(2, 20s);
  ASSERT_TRUE(third) << agent_->Stderr();
  third->SendText(Job("echo still-working", "results", "run-1"));
  EXPECT_EQ(Next(*third, "process:stdout").at("text").as_string(), "still-working");
}

TEST_F(SecretsTest, EveryReceivedMessageIsOneLogEntry) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const std::string forged = "2026/01/01 00:00:00 main.cpp:1: forged entry";
  server->SendText(Job("echo one", "results", "run-1", {{"note", "a\n" + forged + std::string(1, '\0') + "end"}},
                       "job\r\n" + forged));
  Next(*server, "process:success");
  server->SendText(Job("echo two", "results", "run-2", {{"padding", std::string(10 << 20, 'p')}}));
  Next(*server, "process:success");
  server->SendText(R"({"payload":{"client-id":"ci\n)" + forged + R"("}})");
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(LogHas("UpdateConnection successfully, client-type is "));

  agent_->Signal(SIGINT);
  agent_->Wait(10s);
  agent_->JoinReaders();
  const std::string log = agent_->Stderr();
  EXPECT_EQ(log.find('\0'), std::string::npos) << "no NUL is written raw";
  std::vector<std::string> cut;  // the entry of the ten-MiB message
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    EXPECT_TRUE(test::MatchesPart(line.substr(0, 64), R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: )"))
        << "a line that is no entry of its own: " << line.substr(0, 200);
    if (line.find("&{Command:job Payload:map[automation:") != std::string::npos) cut.push_back(line);
  }
  EXPECT_NE(log.find("&{Command:job\\r\\n" + forged + " Payload:map["), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("note:a\\n" + forged + "\\u0000end"), std::string::npos);
  EXPECT_NE(log.find("client-type is  ci\\n" + forged + "\n"), std::string::npos);
  ASSERT_EQ(cut.size(), 1u);
  const std::string& big = cut[0];
  EXPECT_LT(big.size(), 9000u);
  const std::string end = big.substr(big.size() - 40);
  // Cut as it is made, so that the whole payload's text is never made.
  EXPECT_TRUE(test::MatchesPart(end, R"(pppp\.\.\. \[cut\]$)")) << end;
}

}  // namespace
}  // namespace velto
