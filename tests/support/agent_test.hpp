// A fixture for tests of the real agent binary against the test backend: the agent started in a directory of
// its own with a results folder, a job command's text, the backend's messages by type, and the agent's log.
// Header-only, for the test program alone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keeper/run_log.hpp"
#include "monitor/boot_id.hpp"
#include "runner/run_journal.hpp"
#include "support/child.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"

namespace velto::test {

using namespace std::chrono_literals;

// The back-off's unit of the agent's reconnections at 20 ms, so that a test can wait its pauses out.
inline const std::map<std::string, std::string> kShortSchedule{{"VELTO_TEST_PAUSE_UNIT_MS", "20"}};

// A job command for scriptPath, its results in the agent's "results" folder unless another path is given.
inline std::string JobMessage(const std::string& scriptPath, const std::string& runID = "run-7",
                              const std::string& command = "job", const std::string& resultsPath = "results") {
  boost::json::object automation{{"type", "velto"}, {"script_path", scriptPath}, {"results_path", resultsPath},
                                 {"num_of_results", 5}};
  boost::json::object entity{{"id", runID}, {"attributes", boost::json::object{{"project-id", 3}}}};
  return boost::json::serialize(boost::json::object{
      {"command", command}, {"payload", boost::json::object{{"automation", automation}, {"entity_object", entity}}}});
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(VELTO_AGENT_BINARY, dir_ / "velto-agent");
    std::filesystem::create_directory(dir_ / "results");
  }
  // Ends the agent, the runs it left (they outlive it) and the jobs' processes that a test left: a process id,
  // or a group's id negated.
  void TearDown() override {
    agent_.reset();
    test::EndRunsIn(dir_.Path());
    for (const int pid : jobPids_) ::kill(pid, SIGKILL);
  }

  void Start(const test::TestBackend& backend, const std::map<std::string, std::string>& env = {}) {
    Start(backend.Url(), env);
  }
  void Start(const std::string& backendUrl, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {(dir_ / "velto-agent").string(), "-backend-url", backendUrl, "-api-token",
                             "secret-token", "-client-type", "ci"});
    argv.insert(argv.end(), options_.begin(), options_.end());
    agent_ = std::make_unique<test::Child>(
        argv,
        test::ChildOptions{.setEnv = env, .unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}});
  }

  // The next message on server whose "type" is type; telemetry in between is skipped.
  boost::json::object Next(test::ServerConnection& server, const std::string& type, std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = server.NextMessage(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!message) break;
      auto json = boost::json::parse(message->payload).as_object();
      if (json.at("type").as_string() == type) return json;
    }
    ADD_FAILURE() << "no " << type << " message; log:\n" << agent_->Stderr();
    return {};
  }

  // The run's final event (or its failed start), collecting the stdout lines before it, and the stderr lines
  // too when errors is given; an empty object (a failure) when none came within timeout.
  boost::json::object UntilFinal(test::ServerConnection& server, std::vector<std::string>& lines,
                                 std::vector<std::string>* errors = nullptr, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = server.NextMessage(1s);
      if (!message) continue;
      auto json = boost::json::parse(message->payload).as_object();
      const auto& type = json.at("type").as_string();
      if (type == "process:stdout") lines.emplace_back(json.at("text").as_string());
      if (type == "process:stderr" && errors != nullptr) errors->emplace_back(json.at("text").as_string());
      if (type == "process:error" || type == "process:timeout" || type == "process:success" ||
          type == "process:failure") {
        return json;
      }
    }
    ADD_FAILURE() << "no final event; log:\n" << agent_->Stderr();
    return {};
  }

  // Starts the agent against backend; its first connection once the first telemetry message arrived, or
  // nullptr (a failure) when none came.
  std::shared_ptr<test::ServerConnection> StartConnected(test::TestBackend& backend) {
    Start(backend);
    auto server = backend.WaitForConnection(0, 20s);
    if (!server) {
      ADD_FAILURE() << "no connection; log:\n" << agent_->Stderr();
      return nullptr;
    }
    Next(*server, "telemetry");
    return server;
  }

  // Whether the log holds text at least times times, waiting up to timeout.
  bool LogHas(const std::string& text, int times = 1, std::chrono::seconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string log = agent_->Stderr();
      int found = 0;
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      if (found >= times) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits up to five seconds for the runs' records to go, which follows each run's upload; whether they went.
  // A record left would have the next agent started in the directory take its run up.
  bool RunsRecordedGone() const {
    for (int i = 0; i < 100; ++i) {
      std::error_code ignored;
      bool left = false;
      for (const auto& entry : std::filesystem::directory_iterator(dir_ / ".runs", ignored)) {
        left |= entry.path().extension() == ".run";
      }
      if (!left) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Plants in the journal, as a job of the agent's user could, a run ID that an earlier process seems to have
  // left, started at the epoch, whose log's first record names process as its keeper and its program.
  void PlantLeftRun(const std::string& runID, const RunLogProcess& process) const {
    const std::string name = "run-" + runID;
    dir_.Write(".runs/" + name + ".run",
               fmt::format(R"({{"run-id":"{}","project-id":3,"script-path":"job","results-path":"results",)"
                           R"("num-of-results":5,"started-ns":0,"boot-id":"{}","log":"{}.log"}})",
                           runID, BootID(), name));
    RunLogHeader header;
    header.size = sizeof(RunLogStarted);
    header.kind = RunLogKind::kStarted;
    const RunLogStarted started{process, process};
    std::string log(reinterpret_cast<const char*>(&header), sizeof header);
    log.append(reinterpret_cast<const char*>(&started), sizeof started);
    dir_.Write(".runs/" + name + ".log", log);
    // As the agent makes them: readable by its user alone.
    for (const std::string& file : {std::string(), name + ".run", name + ".log"}) {
      std::filesystem::permissions(dir_ / ".runs" / file,
                                   file.empty() ? std::filesystem::perms::owner_all
                                                : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }

  // Sends signal to the agent and expects the normal-closure close on server and status 0; how long the
  // agent took to end.
  std::chrono::steady_clock::duration CloseAndEndOn(int signal, test::ServerConnection& server) {
    const auto sent = std::chrono::steady_clock::now();
    agent_->Signal(signal);
    EXPECT_EQ(server.WaitForClose().value_or(""), "\x03\xE8");
    EXPECT_EQ(agent_->Wait(10s), 0);
    return std::chrono::steady_clock::now() - sent;
  }

  test::TempDir dir_;
  std::vector<std::string> options_;  // more options for the agents that Start starts
  std::vector<std::string> launcher_;  // what starts them, such as setpriv and its arguments; none when empty
  std::unique_ptr<test::Child> agent_;
  std::vector<int> jobPids_;
};

}  // namespace velto::test
