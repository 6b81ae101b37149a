#include "runner/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "support/log_capture.hpp"
#include "support/pattern.hpp"
#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "backend/backend.hpp"
#include "support/test_backend.hpp"
#include "support/test_http_server.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

struct Event {
  std::string type, text, raw;
  boost::json::object json;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) env_.Unset(name);
    BackendTiming timing = ProductTiming();
    timing.dial.timeout = 10s;
    auto conn = ConnectToBackend(config_.Snapshot(),
                                 Map{{"velto-id", "h"}, {"os", "linux"}, {"platform", "p"}, {"platform-version", "1"}},
                                 timing);
    ASSERT_TRUE(conn) << conn.error().text;
    link_ = std::make_unique<BackendLink>(config_, *conn, timing);
    server_ = backend_.WaitForConnection(0);
    ASSERT_TRUE(server_);
    settings_.upload.retryFor = 0s;
    auto relay = OutputRelay::Start(*link_);
    ASSERT_TRUE(relay) << relay.error().text;
    relay_ = std::move(*relay);
    auto queue = UploadQueue::Start();
    ASSERT_TRUE(queue) << queue.error().text;
    uploadQueue_ = std::move(*queue);
  }

  void TearDown() override {
    // The relay reads through the link, which goes after it, and hands the runs to the upload queue.
    relay_.reset();
    uploadQueue_.reset();
  }

  RunStart StartScript(const std::string& script, std::chrono::seconds timeout, std::chrono::milliseconds grace = 0ms) {
    return velto::Run::Start({uploads_.Url("/up"), "agent-1", Job(script), timeout, "", &journal_, grace},
                             {*link_, *relay_, *uploadQueue_, settings_});
  }

  QVJob Job(const std::string& script) {
    return QVJob{.RunID = "run-1", .ProjectID = 5, .ScriptPath = script,
                 .ResultsPath = (dir_ / "results").string(), .NumOfResults = 3};
  }

  // Starts the script and, when it started, waits for the run's end.
  // (testing::Test has a Run of its own, hence velto::Run.)
  Result<std::shared_ptr<velto::Run>> RunScript(const std::string& script, std::chrono::seconds timeout = 60s) {
    auto [run, end, started] = StartScript(script, timeout);
    // A run that failed to start still goes on to its upload.
    if (end) {
      EXPECT_TRUE(end->WaitFor(60s)) << script;
    }
    if (!started) return std::unexpected(started.error());
    return run;
  }

  // The run's events up to and including its final one.
  std::vector<Event> Events() {
    std::vector<Event> events;
    for (;;) {
      auto message = server_->NextMessage(20s);
      if (!message) {
        ADD_FAILURE() << "no final event";
        return events;
      }
      Event event{.raw = message->payload, .json = boost::json::parse(message->payload).as_object()};
      event.type = event.json.at("type").as_string();
      if (const auto* text = event.json.if_contains("text")) event.text = text->as_string();
      events.push_back(event);
      if (event.type != "process:stdout" && event.type != "process:stderr" && event.type != "process:started") {
        return events;
      }
    }
  }
  static std::vector<std::string> Texts(const std::vector<Event>& events, const std::string& type) {
    std::vector<std::string> texts;
    for (const Event& event : events) {
      if (event.type == type) texts.push_back(event.text);
    }
    return texts;
  }
  std::map<std::string, std::string> UploadFields(std::size_t index = 0) {
    auto request = uploads_.WaitForRequest(index);
    EXPECT_TRUE(request);
    std::map<std::string, std::string> fields;
    if (!request) return fields;
    for (const auto& part : test::EveryMatch(request->body, "name=\"([^\"]+)\"\r\n\r\n([^\r]*)\r\n--")) {
      fields[part[1]] = part[2];
    }
    return fields;
  }

  test::ScopedEnv env_;
  test::TempDir dir_;
  test::LogCapture log_;
  test::TestBackend backend_;
  test::TestHttpServer uploads_;
  const SharedConfig config_{Config{"agent-1", backend_.Url(), "tok", "", 30, true}};
  std::unique_ptr<BackendLink> link_;
  std::shared_ptr<test::ServerConnection> server_;
  RunSettings settings_;
  const RunJournal journal_{(dir_ / "runs").string()};
  std::unique_ptr<OutputRelay> relay_;
  std::unique_ptr<UploadQueue> uploadQueue_;
};

TEST_F(RunTest, LinesOfBothStreamsThenSuccessAndTheUpload) {
  ASSERT_TRUE(RunScript(R"(sh -c 'printf "a\r\nb\n\nc"; echo e1 >&2; printf "x\ry" >&2')"));
  const auto events = Events();
  // The streams run before the child starts, so lines may come before "process:started".
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.type == "process:started"; }), 1);
  EXPECT_EQ(Texts(events, "process:stdout"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Texts(events, "process:stderr"), (std::vector<std::string>{"e1", "x\ry"}));
  EXPECT_EQ(events.back().type, "process:success");
  EXPECT_TRUE(test::MatchesWhole(events.back().raw,
                                 R"(\{"agent-id":"agent-1","exit-code":0,"project-id":5,"run-id":"run-1",)"
                                 R"("timestamp":"[^"]+","type":"process:success"\})"))
      << events.back().raw;
  for (const Event& event : events) {
    if (event.type == "process:stdout") {
      EXPECT_TRUE(test::MatchesWhole(event.raw, R"re(\{"agent-id":"agent-1","text":"[^"]*","timestamp":)re"
                                                R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","type":"process:stdout"\})re"))
          << event.raw;
    }
  }
  const auto fields = UploadFields();
  EXPECT_EQ(fields.at("exit-code"), "0");
  EXPECT_EQ(fields.at("duration"), "0");
  EXPECT_TRUE(fields.at("exit-err").starts_with("\nFailed to get results file or directory info")) << fields.at("exit-err");
  EXPECT_NE(log_.Messages().find("Current timeout [1m0s]\n"), std::string::npos) << log_.Messages();
}

TEST_F(RunTest, ExitStatusSignalAndCoreDump) {
  const struct {
    std::string script, exitCode, exitErrPrefix;
  } rows[] = {
      {"sh -c 'exit 3'", "3", "exit status 3"},
      {"sh -c 'kill -KILL $$'", "-1", "signal: killed"},
      {"sh -c 'kill -TERM $$'", "-1", "signal: terminated"},
      {"sh -c 'ulimit -c unlimited; kill -SEGV $$'", "-1", "signal: segmentation fault"},
  };
  std::size_t upload = 0;
  for (const auto& row : rows) {
    ASSERT_TRUE(RunScript(row.script)) << row.script;
    const auto events = Events();
    ASSERT_EQ(events.back().type, "process:error") << row.script;
    EXPECT_EQ(std::to_string(events.back().json.at("exit-code").as_int64()), row.exitCode) << row.script;
    const std::string exitErr(events.back().json.at("exit-err").as_string());
    EXPECT_TRUE(exitErr.starts_with(row.exitErrPrefix)) << exitErr;
    EXPECT_TRUE(exitErr == row.exitErrPrefix || exitErr == row.exitErrPrefix + " (core dumped)") << exitErr;
    EXPECT_NE(log_.Messages().find("Non-zero exit code: " + exitErr + "\n"), std::string::npos);
    const auto fields = UploadFields(upload++);
    EXPECT_EQ(fields.at("exit-code"), row.exitCode);
    EXPECT_FALSE(fields.contains("error"));
  }
}

TEST_F(RunTest, TimeOutOfZeroOrLessKillsTheChild) {
  for (const auto timeout : {0s, -60s}) {
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunScript("sh -c 'echo first; exec sleep 30'", timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    const auto events = Events();
    EXPECT_EQ(events.back().type, "process:timeout");
    EXPECT_FALSE(events.back().json.contains("exit-code"));
  }
  EXPECT_NE(log_.Messages().find("Current timeout [0s]\n"), std::string::npos);
  EXPECT_NE(log_.Messages().find("Current timeout [-1m0s]\nCommand timed out\n"), std::string::npos) << log_.Messages();
  const auto fields = UploadFields(1);
  EXPECT_EQ(fields.at("exit-code"), "127");
  EXPECT_EQ(fields.at("error"), "Timed out");
}

TEST_F(RunTest, AFailedStartIsReportedAndUploaded) {
  std::filesystem::create_directory(dir_ / "tests");
  dir_.Write("tests/run.sh", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(dir_ / "tests/run.sh", std::filesystem::perms::owner_all);
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  const struct {
    std::string script, error;
  } rows[] = {
      {"no-such-program-x1", "exec: \"no-such-program-x1\": executable file not found in $PATH"},
      {"missing/run.sh", "chdir missing: No such file or directory"},
      // The program is looked for inside its own directory, so tests/run.sh is tests/tests/run.sh.
      {"tests/run.sh", "fork/exec tests/run.sh: No such file or directory"},
      {"./results", "fork/exec ./results: No such file or directory"},
      // The system would run /bin/echo with the argument "ab": another command than the one named.
      {std::string("/bin/echo ab\0cd", 15), "fork/exec /bin/echo: Invalid argument"},
  };
  std::size_t upload = 0;
  for (const auto& row : rows) {
    // What the agent finds itself fails the start at once; what the keeper finds, once it has said so.
    RunScript(row.script);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u) << row.script;
    EXPECT_EQ(events[0].type, "process:failure");
    EXPECT_EQ(events[0].json.at("error").as_string(), row.error);
    const auto fields = UploadFields(upload++);
    EXPECT_EQ(fields.at("exit-code"), "126");
    EXPECT_EQ(fields.at("duration"), "0");
    EXPECT_EQ(fields.at("error"), row.error);
    EXPECT_NE(log_.Messages().find("Error starting Cmd: " + row.error + "\n"), std::string::npos);
  }
  std::filesystem::current_path(here);
}

TEST_F(RunTest, ABareNameIsLookedUpOnlyInThePathsThatPathNames) {
  dir_.Write("tool", "#!/bin/sh\necho found\n");
  std::filesystem::permissions(dir_ / "tool", std::filesystem::perms::owner_all);
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  const struct {
    std::optional<std::string> path;
    bool found;
  } rows[] = {{std::nullopt, false},
              {"", false},
              {"/nonexistent", false},
              {"/nonexistent:", true},
              {":/nonexistent", true}};
  for (const auto& row : rows) {
    if (row.path) {
      env_.Set("PATH", *row.path);
    } else {
      env_.Unset("PATH");
    }
    const auto run = RunScript("tool");
    EXPECT_EQ(run.has_value(), row.found) << row.path.value_or("(unset)");
    if (run) {
      EXPECT_EQ(Texts(Events(), "process:stdout"), std::vector<std::string>{"found"});
    } else {
      EXPECT_EQ(run.error().text, "exec: \"tool\": executable file not found in $PATH");
      Events();
    }
  }
  std::filesystem::current_path(here);
}

TEST_F(RunTest, AScriptPathThatCannotBeSplitIsOnlyLogged) {
  ASSERT_FALSE(RunScript("run.sh 'open"));
  EXPECT_TRUE(log_.Messages().ends_with(
      "Agent version: 2.0.6\nError parsing ScriptPath [run.sh 'open]: EOF found when expecting closing quote\n"))
      << log_.Messages();
  EXPECT_FALSE(server_->NextMessage(300ms));
  EXPECT_EQ(uploads_.RequestCount(), 0u);
}

TEST_F(RunTest, WorkingDirectoryOfTheCommandWord) {
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  ASSERT_TRUE(RunScript("  pwd  "));
  EXPECT_EQ(Texts(Events(), "process:stdout"), std::vector<std::string>{dir_.Path().string()});
  std::filesystem::create_directories(dir_ / "a/b");
  dir_.Write("a/b/where", "#!/bin/sh\npwd\n");
  std::filesystem::permissions(dir_ / "a/b/where", std::filesystem::perms::owner_all);
  ASSERT_TRUE(RunScript((dir_ / "a/b/where").string()));
  EXPECT_EQ(Texts(Events(), "process:stdout"), std::vector<std::string>{(dir_ / "a/b").string()});
  dir_.Write("a/b/a/b/tool", "#!/bin/sh\npwd\necho \"$@\"\n");
  std::filesystem::permissions(dir_ / "a/b/a/b/tool", std::filesystem::perms::owner_all);
  ASSERT_TRUE(RunScript("a//b/./tool '$HOME' *.log"));
  EXPECT_EQ(Texts(Events(), "process:stdout"), (std::vector<std::string>{(dir_ / "a/b").string(), "$HOME *.log"}));
  std::filesystem::current_path(here);
}

TEST_F(RunTest, ALineOverTheLimitGoesInPiecesAndTheStreamGoesOn) {
  ASSERT_TRUE(RunScript("sh -c 'head -c 65535 /dev/zero | tr \"\\0\" a; echo; head -c 65536 /dev/zero | tr \"\\0\" b; "
                        "echo; echo after; echo err >&2'"));
  const auto events = Events();
  EXPECT_EQ(Texts(events, "process:stdout"),
            (std::vector<std::string>{std::string(65535, 'a'), std::string(65535, 'b'), "b", "after"}));
  EXPECT_EQ(Texts(events, "process:stderr"), std::vector<std::string>{"err"});
  EXPECT_EQ(events.back().type, "process:success");
}

TEST_F(RunTest, EveryLineComesBeforeTheFinalEvent) {
  ASSERT_TRUE(RunScript("sh -c 'i=0; while [ $i -lt 10000 ]; do echo line$i; i=$((i+1)); done'"));
  const auto events = Events();
  const auto out = Texts(events, "process:stdout");
  ASSERT_EQ(out.size(), 10000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], "line" + std::to_string(i));
  EXPECT_EQ(events.back().type, "process:success");
}

TEST_F(RunTest, OutputClosedEarlyAndPipesHeldByAGrandchild) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunScript("sh -c 'exec >&- 2>&-; sleep 1'"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(Events().back().type, "process:success");

  // The grandchild keeps both pipes open; the run still ends with its child, and takes the grandchild along.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunScript("sh -c 'sleep 30 & echo $!; echo last'"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  const auto events = Events();
  const auto out = Texts(events, "process:stdout");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "last");
  EXPECT_EQ(events.back().type, "process:success");
  EXPECT_EQ(::kill(std::stoi(out[0]), 0), -1);
  EXPECT_NE(log_.Messages().find("Ended 1 other process of the run\n"), std::string::npos) << log_.Messages();
}

TEST_F(RunTest, TheTimeOutEndsEveryProcessOfTheRun) {
  // Processes in the job's group, in a session of their own and a daemon, all up well before the time-out.
  ASSERT_TRUE(RunScript(test::ScatteringJob(dir_.Path(), "timed", false), 3s));
  const auto events = Events();
  EXPECT_EQ(Texts(events, "process:stdout"), std::vector<std::string>{"up"});
  EXPECT_EQ(events.back().type, "process:timeout");
  EXPECT_EQ(test::LiveProcessesMarked((dir_ / "timed").string()), std::vector<pid_t>{});
  EXPECT_NE(log_.Messages().find("Ended 6 other processes of the run\n"), std::string::npos) << log_.Messages();
}

TEST_F(RunTest, ATimeOutWhileTheOutputWaitsEndsTheRunAfterItsLastLine) {
  server_->PauseReading(true);
  // 30 MB of lines of 999 digits, so that the socket's buffers and the link's queue are full long before the
  // time-out, which comes while the job sleeps.
  auto [run, end, started] = StartScript("sh -c 'seq -f %0999.0f 30000; exec sleep 30'", 2s);
  ASSERT_TRUE(started);
  EXPECT_FALSE(end->WaitFor(4s)) << "the final event waits for the lines before it";
  server_->PauseReading(false);
  EXPECT_TRUE(end->WaitFor(60s));
  EXPECT_NE(log_.Messages().find("Command timed out\n"), std::string::npos);
  std::vector<Event> events;
  for (;;) {
    auto message = server_->NextMessage(20s);
    ASSERT_TRUE(message) << "no final event";
    auto json = boost::json::parse(message->payload).as_object();
    if (json.at("type") == "process:timeout") break;
    if (json.at("type") == "process:stdout") events.push_back({.text = std::string(json.at("text").as_string())});
  }
  ASSERT_EQ(events.size(), 30000u);
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].text, fmt::format("{:0999}", i + 1)) << i;
  EXPECT_FALSE(server_->NextMessage(200ms)) << "no line after the final event";
}

TEST_F(RunTest, TheChildInheritsNoDescriptorAndNoSignalState) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const auto oldHandler = ::signal(SIGUSR2, SIG_IGN);
  const auto start = RunScript("sh -c 'ls /proc/self/fd; grep -E \"^Sig(Blk|Ign)\" /proc/self/status'");
  ::signal(SIGUSR2, oldHandler);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(start);
  const auto out = Texts(Events(), "process:stdout");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 5),
            (std::vector<std::string>{"0", "1", "2", "3", "SigBlk:\t0000000000000000"}));
  // glibc's spawn leaves its two internal signals (32 and 33) ignored in the child; none of them is one
  // that a program can use.
  const std::uint64_t ignored = std::stoull(out[5].substr(out[5].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << out[5];
}

TEST_F(RunTest, KillAfterTheChildWasCollected) {
  const auto run = RunScript("true");
  ASSERT_TRUE(run);
  auto killed = (*run)->Kill();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text, "os: process already finished");
}

TEST_F(RunTest, NoZombieAndNoDescriptorLeftAfterManyRuns) {
  const auto countFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  RunScript("true");
  Events();
  std::this_thread::sleep_for(200ms);
  const auto fdsBefore = countFds();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(RunScript("true"));
    ASSERT_EQ(Events().back().type, "process:success");
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(countFds(), fdsBefore);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to collect";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace velto
