// The operator's hooks, through the real binary: a pre-run hook that fails refuses the run (its failure and its
// upload as a start's that failed, the program never runs), one that hangs is ended at its time-out and holds
// up no other command meanwhile, a kill ends it at once; a
// post-run hook runs after every end of a run, the run's facts and how it ended in its environment, its output
// before the run's final event, also when the agent was killed while the run went on; its own failure changes
// nothing of the run's end; a hooks folder that others could write ends the start.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "support/agent_test.hpp"
#include "support/http_client.hpp"
#include "support/pattern.hpp"
#include "support/process_group.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;
namespace fs = std::filesystem;

// A post-run hook that tells what it was given, and where it runs.
constexpr char kTellingPostRun[] =
    "#!/bin/sh\n"
    "echo \"post-run $VELTO_RUN_OUTCOME $VELTO_EXIT_STATUS $VELTO_RUN_ID $VELTO_PROJECT_ID $VELTO_RESULTS_PATH\"\n"
    "pwd > post-run.pwd\n";

// A test sets options_ before it starts the agent, since the options go with the start. The
// scripts and the tests talk through small files: a run's working directory is dir_ itself, so a
// hook that writes "pre-run.pid" there can be read with Read(), and a hook can wait for a file
// that the test writes.
class HooksTest : public test::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    fs::create_directory(dir_ / "hooks");
    // Set outright, because create_directory applies the umask: under a umask of 002 the folder
    // would be 0775, and the agent refuses to start with a hooks folder its group may write.
    fs::permissions(dir_ / "hooks", fs::perms(0755));
  }

  // The mode is set after the write, so neither the umask nor the mode of a hook being replaced
  // matters. The default passes the agent's checks; AHooksFolderThatOthersCouldChangeEndsTheStart
  // passes modes that do not.
  void WriteHook(const std::string& name, const std::string& script, fs::perms mode = fs::perms(0755)) const {
    dir_.Write("hooks/" + name, script);
    fs::permissions(dir_ / "hooks" / name, mode);
  }

  // Matches a whole form field: the blank line must follow the name directly and the line end must
  // follow the value, so a value of "12" is not found in a field that holds "126".
  static bool Holds(const test::HttpRequest& upload, const std::string& name, const std::string& value) {
    return upload.body.find("name=\"" + name + "\"\r\n\r\n" + value + "\r\n") != std::string::npos;
  }
  // A file that does not exist reads as an empty string, which the loop that waits for a keeper's
  // pid counts on. std::stoi throws on that empty string, so a pid is read only once its file is
  // expected.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The command names no run, so a test with several runs must make the one it wants ended the
  // latest.
  static void Kill(test::ServerConnection& server) { server.SendText(R"({"command":"kill","payload":{"kill":true}})"); }
};

TEST_F(HooksTest, APreRunHookThatFailsRefusesTheRunWithItsLastLine) {
  // Two lines go to stderr and one to stdout, so that the expected error shows which is quoted:
  // only the last stderr line, neither "warming up" nor "checking".
  WriteHook("pre-run",
            "#!/bin/sh\n"
            "echo \"checking $VELTO_RUN_ID $VELTO_SCRIPT_PATH\"\n"
            "pwd > pre-run.pwd\n"
            "echo 'warming up' >&2\n"
            "echo 'only 10M of memory free' >&2\n"
            "exit 3\n");
  // Port 0 lets the system choose a free port; the test finds the chosen one in the agent's log
  // further down.
  options_ = {"-hooks-dir", (dir_ / "hooks").string(), "-metrics-address", "127.0.0.1:0"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("touch ran"));
  std::vector<std::string> lines;
  const auto ended = UntilFinal(*server, lines);
  EXPECT_EQ(ended.at("type").as_string(), "process:failure");
  EXPECT_EQ(ended.at("error").as_string(), "pre-run hook: exit status 3: only 10M of memory free");
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload) << agent_->Stderr();
  EXPECT_TRUE(Holds(*upload, "exit-code", "126"));
  EXPECT_TRUE(Holds(*upload, "exit-err", "pre-run hook: exit status 3: only 10M of memory free")) << upload->body;
  EXPECT_FALSE(fs::exists(dir_ / "ran")) << "the program never runs";
  // The path is made canonical because pwd may print the resolved directory, which differs from
  // dir_ when the temporary folder is reached through a symbolic link.
  EXPECT_EQ(Read("pre-run.pwd"), fs::canonical(dir_.Path()).string() + "\n") << "in the run's directory";
  // No -hook-timeout is given here, so the 300s in this line is the default.
  EXPECT_TRUE(LogHas("Hooks from [" + (dir_ / "hooks").string() + "]: pre-run (each within 300s)\n"));
  EXPECT_TRUE(RunsRecordedGone());
  const auto address = test::EveryMatch(agent_->Stderr(), "Serving /health and /metrics on http://([0-9.:]+)\n");
  ASSERT_EQ(address.size(), 1u);
  const std::string metrics = test::HttpFetch("GET", "http://" + address[0][1] + "/metrics").body;
  EXPECT_NE(metrics.find("velto_agent_runs_refused_total{cause=\"pre_run\"} 1\n"), std::string::npos) << metrics;
}

TEST_F(HooksTest, APreRunHookThatHangsIsEndedAtItsTimeOutAndTheRunRefused) {
  // The shell writes its pid and then becomes the sleep through exec, which keeps the pid. The
  // number in pre-run.pid is thus the very process that the time-out must end, not a parent of it.
  WriteHook("pre-run", "#!/bin/sh\necho \"waiting for the lock\" >&2\necho $$ > pre-run.pid\nexec sleep 300\n");
  options_ = {"-hooks-dir", (dir_ / "hooks").string(), "-hook-timeout", "1s"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  const auto sent = std::chrono::steady_clock::now();
  server->SendText(JobMessage("touch ran"));
  std::vector<std::string> lines;
  const auto ended = UntilFinal(*server, lines);
  // The clock starts before the job is sent, so the measured time includes the hook's whole
  // second; the bound is 100ms lower to leave room for timer rounding. It shows that the hook was
  // given its time and not ended early.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
  EXPECT_EQ(ended.at("type").as_string(), "process:failure");
  EXPECT_EQ(ended.at("error").as_string(), "pre-run hook: timed out after 1s: waiting for the lock");
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  const pid_t hook = std::stoi(Read("pre-run.pid"));
  jobPids_.push_back(hook);
  EXPECT_FALSE(test::Live(hook)) << "the hook is ended";
  // A start that the hook allows runs as before.
  WriteHook("pre-run", "#!/bin/sh\necho fit\n");
  // The hook was replaced under the same running agent, so this also shows that a changed script
  // takes effect without a restart.
  server->SendText(JobMessage("echo ran", "run-8"));
  // UntilFinal appends to lines, so what the refused run may have left there has to go before the
  // exact comparison.
  lines.clear();
  EXPECT_EQ(UntilFinal(*server, lines).at("type").as_string(), "process:success");
  EXPECT_EQ(lines, (std::vector<std::string>{"fit", "ran"})) << "the hook's lines come first, as the run's";
}

// A pre-run hook that holds its run for run ids starting with "slow", and lets the others run at once.
constexpr char kSlowPreRun[] =
    "#!/bin/sh\n"
    "case $VELTO_RUN_ID in slow*) echo $$ > \"pre-run.$VELTO_RUN_ID\"; exec sleep 300;; esac\n";

TEST_F(HooksTest, APreRunHookHoldsUpNoOtherCommandAndAKillEndsItWithoutTheProgram) {
  WriteHook("pre-run", kSlowPreRun);
  options_ = {"-hooks-dir", (dir_ / "hooks").string(), "-hook-timeout", "4s"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  // Waits up to 10s (1000 times 10ms) for the hook's pid file, so a return means that this run's
  // hook has begun. If the file never comes, std::stoi throws on the empty text and the test
  // fails.
  const auto hookOf = [this](const std::string& run) {
    for (int i = 0; i < 1000 && !fs::exists(dir_ / ("pre-run." + run)); ++i) std::this_thread::sleep_for(10ms);
    const pid_t hook = std::stoi(Read("pre-run." + run));
    jobPids_.push_back(hook);
    return hook;
  };
  // Another job while one's hook waits: it runs and ends first.
  server->SendText(JobMessage("touch ran-1", "slow-1"));
  // The quick job goes out only once slow-1's hook is known to run; sent earlier, it could finish
  // first without having overtaken anything.
  const pid_t waiting = hookOf("slow-1");
  server->SendText(JobMessage("echo quick", "quick"));
  std::vector<std::string> lines;
  // UntilFinal takes the next final event of whatever run. Slow-1 was sent first, so a success
  // here can only be the quick job's, as slow-1 must end in a failure.
  EXPECT_EQ(UntilFinal(*server, lines).at("type").as_string(), "process:success");
  EXPECT_EQ(lines, std::vector<std::string>{"quick"});
  EXPECT_TRUE(test::Live(waiting)) << "the first run's hook still waits";
  lines.clear();
  // This hook wrote nothing to stderr, so the error ends after the time-out, with no last line
  // behind it.
  EXPECT_EQ(UntilFinal(*server, lines).at("error").as_string(), "pre-run hook: timed out after 4s");
  // A kill while the latest run's hook runs ends the hook at once, and the program never runs.
  server->SendText(JobMessage("touch ran-2", "slow-2"));
  const pid_t killed = hookOf("slow-2");
  const auto sent = std::chrono::steady_clock::now();
  Kill(*server);
  const auto ended = UntilFinal(*server, lines);
  // The bound equals the hook's time-out, so together with the "signal: killed" below it tells the
  // kill's end from a time-out's.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s) << "before the hook's time-out";
  EXPECT_EQ(ended.at("type").as_string(), "process:failure");
  EXPECT_EQ(ended.at("error").as_string(), "pre-run hook: signal: killed");
  // One upload for each job, refused or not: slow-1, quick and slow-2.
  for (int upload = 0; upload < 3; ++upload) ASSERT_TRUE(backend.WaitForUpload(upload, 20s)) << upload;
  EXPECT_FALSE(test::Live(killed));
  EXPECT_FALSE(fs::exists(dir_ / "ran-1"));
  EXPECT_FALSE(fs::exists(dir_ / "ran-2"));
  EXPECT_TRUE(RunsRecordedGone());
}

TEST_F(HooksTest, APostRunHookRunsAfterEveryEndBeforeTheFinalEvent) {
  // The time-out's end: the run's default time-out, of a minute that tests shorten to two seconds.
  dir_.Write(".config", R"({"agent-id":"hooks","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                        R"("enabled":true,"api-token":"t"})");
  WriteHook("post-run", kTellingPostRun);
  // Each row's last line is the hook's, in the order outcome, exit status, run id, project id and
  // results path. Outcome and status are independent: the killed job gives 143, which is 128 + 15
  // for SIGTERM, while the timed-out one traps SIGTERM and exits 0, so its hook sees "timeout 0".
  const struct {
    const char* name;
    const char* script;
    bool kill;
    const char* finalType;
    std::vector<std::string> lines;
  } rows[] = {
      {"its own end", "sh -c 'echo ready; exit 0'", false, "process:success",
       {"ready", "post-run success 0 run-7 3 results"}},
      {"an error", "sh -c 'echo ready; exit 5'", false, "process:error", {"ready", "post-run error 5 run-7 3 results"}},
      {"a kill", "sh -c 'echo ready; exec sleep 300'", true, "process:error",
       {"ready", "post-run killed 143 run-7 3 results"}},
      {"a time-out, after the grace's cleanup",
       "sh -c 'trap \"echo cleaning up; exit 0\" TERM; echo ready; while :; do sleep 0.1; done'", false,
       "process:timeout", {"ready", "cleaning up", "post-run timeout 0 run-7 3 results"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    options_ = {"-hooks-dir", (dir_ / "hooks").string()};
    test::TestBackend backend;
    Start(backend, {{"VELTO_TEST_TIMEOUT_MINUTE_S", "2"}});
    auto server = backend.WaitForConnection(0, 20s);
    ASSERT_TRUE(server) << agent_->Stderr();
    server->SendText(JobMessage(row.script));
    if (row.kill) {
      // The kill waits for "ready", so the program is surely running when it comes. Next has
      // consumed that message, which is why "ready" is put back into lines below.
      EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "ready");
      Kill(*server);
    }
    std::vector<std::string> lines;
    if (row.kill) lines.emplace_back("ready");
    const auto ended = UntilFinal(*server, lines);
    EXPECT_EQ(ended.at("type").as_string(), row.finalType);
    // Lines are collected only up to the final event, so finding the hook's line among them proves
    // that it was sent before that event.
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(Read("post-run.pwd"), fs::canonical(dir_.Path()).string() + "\n");
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
    // Removed so that the next row cannot pass on the file that this row's hook left.
    fs::remove(dir_ / "post-run.pwd");
  }
}

TEST_F(HooksTest, ARunTakenUpDuringItsPreRunHookIsReportedAsTheHookDecides) {
  // $PPID is the hook's parent, the keeper, which outlives the agent. The hook then polls for
  // "go", so the test decides when the hook ends, and the presence of "refuse" decides how.
  WriteHook("pre-run",
            "#!/bin/sh\n"
            "echo checking\n"
            "echo $PPID > pre-run.keeper\n"
            "while [ ! -e go ]; do sleep 0.05; done\n"
            "if [ -e refuse ]; then echo 'no room' >&2; exit 3; fi\n");
  options_ = {"-hooks-dir", (dir_ / "hooks").string()};
  test::TestBackend backend;
  const struct {
    bool refuse;
    bool keeperGoneFirst;  // the hook decides, and its keeper ends, before the next agent starts
  } rows[] = {{false, false}, {true, false}, {true, true}};
  // The backend serves all rows, so these indexes run on: each row uses two connections, one per
  // agent, and one upload. The second row thus waits for connections 2 and 3 and upload 1.
  std::size_t connection = 0;
  std::size_t upload = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "refuse " << row.refuse << ", keeper gone first " << row.keeperGoneFirst);
    // A "go" left by the previous row would let the hook through at once, and an old keeper file
    // would give a dead pid. "refuse" is never removed, so the rows that refuse must come after
    // the one that does not.
    fs::remove(dir_ / "go");
    fs::remove(dir_ / "pre-run.keeper");
    if (row.refuse) dir_.Write("refuse", "");
    Start(backend);
    auto server = backend.WaitForConnection(connection++, 20s);
    ASSERT_TRUE(server) << agent_->Stderr();
    server->SendText(JobMessage("echo ran"));
    // Empty covers both a file not there yet and one created but not yet filled, since the shell
    // opens it before echo writes to it.
    for (int i = 0; i < 1000 && Read("pre-run.keeper").empty(); ++i) std::this_thread::sleep_for(10ms);
    const pid_t keeper = std::stoi(Read("pre-run.keeper"));
    // SIGKILL cannot be caught, so the agent gets no chance to hand over or record anything as it
    // goes.
    agent_->Signal(SIGKILL);
    ASSERT_TRUE(agent_->Wait(10s));
    // Here the hook refuses and the keeper ends with no agent about, so the next agent must learn
    // the outcome from what was left behind rather than from a live keeper.
    if (row.keeperGoneFirst) {
      dir_.Write("go", "");
      for (int i = 0; i < 1000 && test::Live(keeper); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(test::Live(keeper));
    }
    Start(backend);
    auto again = backend.WaitForConnection(connection++, 20s);
    ASSERT_TRUE(again) << agent_->Stderr();
    ASSERT_TRUE(LogHas("was going on when the agent ended; its keeper "));
    // Written only after the log shows that the new agent found the run, so in the first two rows
    // the hook is still undecided at that point. In the third row the file exists already and
    // writing it again changes nothing.
    dir_.Write("go", "");
    std::vector<std::string> types, lines;
    boost::json::object final;
    // Collected by hand instead of with UntilFinal, because the order of the types matters here,
    // "process:started" included. Telemetry is skipped, as it comes at its own times, and whatever
    // is neither output nor a start ends the loop.
    while (final.empty()) {
      auto message = again->NextMessage(20s);
      ASSERT_TRUE(message) << agent_->Stderr();
      auto json = boost::json::parse(message->payload).as_object();
      const std::string type(json.at("type").as_string());
      if (type == "telemetry") continue;
      types.push_back(type);
      if (type == "process:stdout") lines.emplace_back(json.at("text").as_string());
      if (type != "process:stdout" && type != "process:started") final = std::move(json);
    }
    const auto uploaded = backend.WaitForUpload(upload++, 20s);
    ASSERT_TRUE(uploaded);
    if (row.refuse) {
      // A refused run is never announced as started: its failure is the only event.
      EXPECT_EQ(types, std::vector<std::string>{"process:failure"});
      EXPECT_EQ(final.at("error").as_string(), "pre-run hook: exit status 3: no room");
      EXPECT_TRUE(Holds(*uploaded, "exit-code", "126"));
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{"process:started", "process:stdout", "process:stdout",
                                                 "process:success"}))
          << "announced, as the killed agent never could";
      EXPECT_EQ(lines, (std::vector<std::string>{"checking", "ran"}));
    }
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

TEST_F(HooksTest, APostRunHookRunsForARunWhoseAgentWasKilledAndArrivesWithTheReattachedRun) {
  WriteHook("post-run", kTellingPostRun);
  options_ = {"-hooks-dir", (dir_ / "hooks").string()};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'echo ready; sleep 1; echo done; exit 2'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "ready");
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  // The run ends, and its post-run hook runs, while no agent is there.
  for (int i = 0; i < 100 && !fs::exists(dir_ / "post-run.pwd"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(dir_ / "post-run.pwd")) << "the keeper runs the hook without its agent";
  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  std::vector<std::string> lines;
  const auto ended = UntilFinal(*again, lines);
  EXPECT_EQ(ended.at("type").as_string(), "process:error");
  EXPECT_EQ(ended.at("exit-err").as_string(), "exit status 2");
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, which leaves open how much of the earlier output the second
  // agent sends.
  EXPECT_EQ(lines.back(), "post-run error 2 run-7 3 results") << "the hook's line, before the final event";
  ASSERT_TRUE(backend.WaitForUpload(0, 20s));
  EXPECT_TRUE(RunsRecordedGone());
}

TEST_F(HooksTest, APostRunHookThatFailsIsLoggedAndTheRunEndsAsItDid) {
  WriteHook("post-run", "#!/bin/sh\necho 'cleaning'\necho 'docker: daemon not running' >&2\nexit 4\n");
  options_ = {"-hooks-dir", (dir_ / "hooks").string()};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("echo ran"));
  std::vector<std::string> lines, errors;
  // With the third argument the stderr lines are gathered apart from the stdout ones, so the
  // hook's two streams can be checked separately.
  const auto ended = UntilFinal(*server, lines, &errors);
  EXPECT_EQ(ended.at("type").as_string(), "process:success");
  EXPECT_EQ(lines, (std::vector<std::string>{"ran", "cleaning"}));
  EXPECT_EQ(errors, std::vector<std::string>{"docker: daemon not running"});
  EXPECT_TRUE(LogHas("post-run hook: exit status 4: docker: daemon not running\n"));
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  // The program's own status, not the hook's 4.
  EXPECT_TRUE(Holds(*upload, "exit-code", "0"));
}

TEST_F(HooksTest, AKillDuringThePostRunHookEndsItAfterTheGraceOrAtOnceWhenRepeated) {
  // The trap is set before the line is printed, so whoever has seen "post-run waiting" knows that
  // SIGTERM will be handled. The sleeps are short because a shell runs a trap only after its
  // current foreground command ends.
  WriteHook("post-run",
            "#!/bin/sh\n"
            "trap 'echo post-run stopped; exit 0' TERM\n"
            "echo post-run waiting\n"
            "while :; do sleep 0.1; done\n");
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as well and only a
  // stronger signal ends it before its 300s.
  WriteHook("post-run-stubborn", "#!/bin/sh\ntrap '' TERM\necho post-run waiting\nexec sleep 300\n");
  const struct {
    const char* name;
    bool stubborn;  // ignores SIGTERM
    bool killAgain;
    std::vector<std::string> lines;
  } rows[] = {
      {"within the grace", false, false, {"ran", "post-run waiting", "post-run stopped"}},
      {"a second kill", true, true, {"ran", "post-run waiting"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rename replaces the first hook for good, so the stubborn row has to come last.
    if (row.stubborn) fs::rename(dir_ / "hooks/post-run-stubborn", dir_ / "hooks/post-run");
    options_ = {"-hooks-dir", (dir_ / "hooks").string(), "-kill-grace", "60s"};
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage("echo ran"));
    std::vector<std::string> lines{Next(*server, "process:stdout").at("text").as_string().c_str()};
    // This second line comes from the hook, so the program has ended and the kill below meets the
    // hook, not the job.
    lines.emplace_back(Next(*server, "process:stdout").at("text").as_string());
    const auto killed = std::chrono::steady_clock::now();
    Kill(*server);
    if (row.killAgain) {
      // The pause keeps the two kills apart, so that the second arrives while the hook is already
      // ignoring the first.
      std::this_thread::sleep_for(500ms);
      Kill(*server);
    }
    const auto ended = UntilFinal(*server, lines);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s) << "well before the 60s grace";
    EXPECT_EQ(ended.at("type").as_string(), "process:success") << "the run had ended already";
    EXPECT_EQ(lines, row.lines);
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

TEST_F(HooksTest, HooksRunAsTheAgentsUserWithNoCapabilityWhileTheJobRunsAsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "running jobs as another user takes root";
  // The job may enter the agent directory, its working directory for a bare program name.
  fs::permissions(dir_.Path(), fs::perms(0711));
  // grep reads its own status, which shows what a child of the hook inherits. A root process would
  // normally regain capabilities at exec, up to its bounding set, so an empty CapBnd is what keeps
  // the other two at zero.
  const char* holdings = "#!/bin/sh\nid -u\ngrep -E '^(CapPrm|CapEff|CapBnd|NoNewPrivs):' /proc/self/status\n";
  WriteHook("pre-run", holdings);
  WriteHook("post-run", holdings);
  options_ = {"-hooks-dir", (dir_ / "hooks").string(), "-job-user", "nobody"};
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("id -u"));
  std::vector<std::string> lines;
  EXPECT_EQ(UntilFinal(*server, lines).at("type").as_string(), "process:success");
  const std::vector<std::string> hook{"0", "CapPrm:\t0000000000000000", "CapEff:\t0000000000000000",
                                      "CapBnd:\t0000000000000000", "NoNewPrivs:\t1"};
  // Eleven lines in all: five from the pre-run hook as root, the job's single user id, 65534 for
  // nobody, and the same five from the post-run hook.
  std::vector<std::string> expected = hook;
  expected.emplace_back("65534");
  expected.insert(expected.end(), hook.begin(), hook.end());
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(RunsRecordedGone());
}

TEST_F(HooksTest, AHooksFolderThatOthersCouldChangeEndsTheStart) {
  const auto hooks = (dir_ / "hooks").string();
  const struct {
    const char* name;
    // Spoils a hooks folder that was good until then. The modes differ from 0755 in one way each:
    // 0775 adds writing for the group, 0757 writing for others, and 0644 lacks the owner's right
    // to execute.
    std::function<void()> make;
    std::string line;
  } rows[] = {
      {"a hook its group may write", [&] { WriteHook("pre-run", "#!/bin/sh\n", fs::perms(0775)); },
       hooks + "/pre-run: writable by its group or others"},
      {"a hook that is not executable", [&] { WriteHook("post-run", "#!/bin/sh\n", fs::perms(0644)); },
       hooks + "/post-run: not executable by its owner"},
      {"a hook that is a folder", [&] { fs::create_directory(dir_ / "hooks/pre-run"); },
       hooks + "/pre-run: not a regular file"},
      {"a folder others may write", [&] { fs::permissions(dir_ / "hooks", fs::perms(0757)); },
       hooks + ": writable by its group or others"},
      {"no folder", [&] { fs::remove(dir_ / "hooks"); }, hooks + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row begins with a new, empty folder of mode 0755, so the one fault that make adds is
    // all the agent can complain of.
    fs::remove_all(dir_ / "hooks");
    fs::create_directory(dir_ / "hooks");
    fs::permissions(dir_ / "hooks", fs::perms(0755));
    row.make();
    options_ = {"-hooks-dir", hooks};
    Start("ws://127.0.0.1:1");
    const auto status = agent_->Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    // The whole of stderr is compared, so the agent must stop at the hooks check with this one
    // line and log nothing else, such as an attempt to connect.
    EXPECT_EQ(agent_->Stderr(), "velto-agent: -hooks-dir: " + row.line + "\n");
  }
}

}  // namespace
}  // namespace velto
