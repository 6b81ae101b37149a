// Each run in a cgroup of its own, through the real binary: the operator's limits (memory, with the
// out-of-memory end named; tasks), the kill that a process forking and exiting in a loop does not escape, what
// a run took, a re-attached run's limits, the groups of gone runs removed at a start, and an agent that can't
// make a group. Each test makes the groups it runs the agent in (root, cgroup v1 here; v2 in the hierarchy
// without controllers where the test says so) and removes every group it made; without root it is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/agent_test.hpp"
#include "support/http_client.hpp"
#include "support/pattern.hpp"
#include "support/process_group.hpp"
#include "support/test_cgroups.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

// Allocates (and writes) the number of bytes it is given, then ends: its own process, in the job's place.
constexpr char kAllocate[] = R"(exec python3 -c 'import sys, time
b = bytearray(b"x") * int(sys.argv[1])
time.sleep(0.2)' "$1"
)";

// A process that forks its successor and exits, again and again, each writing its id to the marks file.
constexpr char kWanderer[] = R"(echo $$ >> "$1"
sh "$0" "$1" &
)";

class RunCgroupTest : public test::AgentTest {
 protected:
  void TearDown() override {
    AgentTest::TearDown();
    cgroups_.reset();
  }

  // Makes the test's groups and has the agents start in them; false (the test skipped) when it can't.
  bool Enter(CgroupVersion version, bool delegated = true) {
    std::string whyNot;
    cgroups_ = test::TestCgroups::Make(version, whyNot, delegated);
    if (!cgroups_) return false;
    launcher_ = cgroups_->Launcher();
    env_.erase("VELTO_TEST_CGROUP_V2");
    if (version == CgroupVersion::kV2) env_["VELTO_TEST_CGROUP_V2"] = "1";
    return true;
  }
  std::string WhyNot(CgroupVersion version) {
    std::string whyNot;
    test::TestCgroups::Make(version, whyNot);
    return whyNot;
  }

  std::string Script(const std::string& name, const std::string& text) {
    dir_.Write(name, text);
    return (dir_ / name).string();
  }

  // The next final event, the lines before it collected.
  boost::json::object Final(test::ServerConnection& server, std::vector<std::string>& lines) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = server.NextMessage(1s);
      if (!message) continue;
      auto json = boost::json::parse(message->payload).as_object();
      const std::string type(json.at("type").as_string());
      if (type == "process:stdout" || type == "process:stderr") lines.emplace_back(json.at("text").as_string());
      if (type == "process:success" || type == "process:error" || type == "process:timeout") return json;
    }
    ADD_FAILURE() << "no final event; log:\n" << agent_->Stderr();
    return {};
  }

  // The value of the upload's field name, or nothing when it has none.
  static std::optional<std::string> Field(const test::HttpRequest& upload, const std::string& name) {
    const std::string head = "name=\"" + name + "\"\r\n\r\n";
    const std::size_t at = upload.body.find(head);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + head.size();
    return upload.body.substr(start, upload.body.find("\r\n", start) - start);
  }
  static std::uint64_t Number(const std::optional<std::string>& text) {
    std::uint64_t value = 0;
    if (text) std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static std::uintmax_t SizeOf(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : size;
  }

  void StartIn(const test::TestBackend& backend) { Start(backend, env_); }

  std::unique_ptr<test::TestCgroups> cgroups_;
  std::map<std::string, std::string> env_;
};

TEST_F(RunCgroupTest, AJobPastItsMemoryLimitIsEndedOutOfMemoryAndTheNextJobRuns) {
  if (!Enter(CgroupVersion::kV1)) GTEST_SKIP() << WhyNot(CgroupVersion::kV1);
  const std::string allocate = Script("allocate.sh", kAllocate);
  test::TestBackend backend;
  options_ = {"-run-memory-max", "64M"};
  Start(backend, env_);
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Runs each have a cgroup of their own in [" + cgroups_->Folder("freezer") + "/runs] (cgroup v1: "
                     "freezer,memory,cpuacct), -run-memory-max 64M\n"))
      << agent_->Stderr();
  server->SendText(JobMessage("sh " + allocate + " 200000000", "run-1"));
  std::vector<std::string> lines;
  const auto ended = Final(*server, lines);
  EXPECT_EQ(ended.at("type").as_string(), "process:error");
  EXPECT_TRUE(LogHas("The kernel's out-of-memory killer ended 1 process of the run\n")) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Non-zero exit code: signal: killed\n")) << agent_->Stderr();
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_EQ(Field(*upload, "oom-killed"), "1");
  EXPECT_EQ(Field(*upload, "exit-code"), "-1");
  EXPECT_LE(Number(Field(*upload, "peak-memory")), std::uint64_t{64} << 20);

  // The agent is unharmed, and the next job runs to its end.
  server->SendText(JobMessage("sh " + allocate + " 1000000", "run-2"));
  lines.clear();
  EXPECT_EQ(Final(*server, lines).at("type").as_string(), "process:success") << agent_->Stderr();
  const auto second = backend.WaitForUpload(1, 20s);
  ASSERT_TRUE(second);
  EXPECT_EQ(Field(*second, "oom-killed"), std::nullopt);
  EXPECT_TRUE(RunsRecordedGone());
  // Each run's group goes after its upload.
  for (int i = 0; i < 100 && !cgroups_->RunGroups("memory").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cgroups_->RunGroups("memory"), std::vector<std::string>{});
  EXPECT_EQ(cgroups_->RunGroups("freezer"), std::vector<std::string>{});
}

TEST_F(RunCgroupTest, AForkBombStopsAtTheTaskLimit) {
  if (!Enter(CgroupVersion::kV1)) GTEST_SKIP() << WhyNot(CgroupVersion::kV1);
  const std::string nap = Script("nap.sh", "echo >> \"$1\"; exec sleep 60\n");
  const std::string bomb = Script("bomb.sh", fmt::format(R"(i=0
while [ $i -lt 300 ]; do sh {} "$1" & i=$((i+1)); done
echo forked
wait
)", nap));
  const auto naps = dir_ / "naps";
  test::TestBackend backend;
  options_ = {"-run-tasks-max", "20", "-kill-grace", "0s"};
  auto server = [&] {
    StartIn(backend);
    return backend.WaitForConnection(0, 20s);
  }();
  ASSERT_TRUE(server) << agent_->Stderr();
  server->SendText(JobMessage("sh " + bomb + " " + naps.string()));
  // The shell may give up at its first fork refused, or go on through the refusals: either way the run holds
  // no more than its limit.
  for (int i = 0; i < 100 && SizeOf(naps) == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  server->SendText(R"({"payload":{"kill":true}})");
  std::vector<std::string> lines;
  Final(*server, lines);
  const auto naps_started = SizeOf(naps);  // a line feed each
  EXPECT_GE(naps_started, 1u);
  EXPECT_LE(naps_started, 19u) << "the job's shell is one of the twenty";
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("fork") != std::string::npos;
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(test::LiveProcessesMarked(nap), std::vector<pid_t>{});
}

TEST_F(RunCgroupTest, AWandererThatForksAndExitsEndsWithItsRun) {
  struct Case {
    const char* name;
    CgroupVersion version;
    const char* end;  // exit: the job ends by itself; kill: the backend kills it; wait: its time-out
    const char* finalEvent;
  };
  const Case cases[] = {
      {"v1, ends by itself", CgroupVersion::kV1, "exit", "process:success"},
      {"v1, killed", CgroupVersion::kV1, "kill", "process:error"},
      {"v1, timed out", CgroupVersion::kV1, "wait", "process:timeout"},
      {"v2, ends by itself", CgroupVersion::kV2, "exit", "process:success"},
      {"v2, killed", CgroupVersion::kV2, "kill", "process:error"},
      {"v2, timed out", CgroupVersion::kV2, "wait", "process:timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!Enter(c.version)) GTEST_SKIP() << WhyNot(c.version);
    const std::string wanderer = Script("wander.sh", kWanderer);
    const auto marks = dir_ / "marks";
    std::filesystem::remove(marks);
    const std::string job = Script("job.sh", fmt::format(R"(setsid sh {} {} &
sleep 0.3
echo up
if [ "$1" = exit ]; then exit 0; fi
exec sleep 300
)", wanderer, marks.string()));
    dir_.Write(".config", R"({"agent-id":"wanderer","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                          R"("enabled":true,"api-token":"t"})");
    test::TestBackend backend;
    options_ = {"-kill-grace", "1s"};
    env_["VELTO_TEST_TIMEOUT_MINUTE_S"] = "2";
    StartIn(backend);
    auto server = backend.WaitForConnection(0, 20s);
    ASSERT_TRUE(server) << agent_->Stderr();
    server->SendText(JobMessage("sh " + job + " " + c.end));
    EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
    if (std::string_view(c.end) == "kill") server->SendText(R"({"payload":{"kill":true}})");
    std::vector<std::string> lines;
    EXPECT_EQ(Final(*server, lines).at("type").as_string(), c.finalEvent) << agent_->Stderr();
    const auto wandered = SizeOf(marks);
    EXPECT_GT(wandered, 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(SizeOf(marks), wandered) << "the wanderer went on after its run's end";
    EXPECT_EQ(test::LiveProcessesMarked(wanderer), std::vector<pid_t>{});
    ASSERT_TRUE(backend.WaitForUpload(0, 20s));
    if (c.version == CgroupVersion::kV2) {
      // The agent moved into a leaf of its own, outside the runs' groups.
      const std::string members = ReadText(cgroups_->Folder("") + "/agent/cgroup.procs");
      EXPECT_NE(members.find(std::to_string(agent_->Pid()) + "\n"), std::string::npos) << members;
    }
    agent_->Signal(SIGINT);
    EXPECT_EQ(agent_->Wait(10s), 0);
    TearDown();
  }
}

TEST_F(RunCgroupTest, ARunsPeakMemoryAndCpuTimeAreUploaded) {
  if (!Enter(CgroupVersion::kV1)) GTEST_SKIP() << WhyNot(CgroupVersion::kV1);
  const std::string allocate = Script("allocate.sh", kAllocate);
  test::TestBackend backend;
  options_ = {"-metrics-address", "127.0.0.1:0"};
  StartIn(backend);
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  // The same program allocating nothing gives what the interpreter itself takes.
  std::uint64_t peaks[2] = {};
  for (int i = 0; i < 2; ++i) {
    server->SendText(JobMessage(fmt::format("sh {} {}", allocate, i == 0 ? 1 : 100'000'000), fmt::format("run-{}", i)));
    std::vector<std::string> lines;
    EXPECT_EQ(Final(*server, lines).at("type").as_string(), "process:success");
    const auto upload = backend.WaitForUpload(static_cast<std::size_t>(i), 20s);
    ASSERT_TRUE(upload);
    peaks[i] = Number(Field(*upload, "peak-memory"));
    EXPECT_GT(std::stod(Field(*upload, "cpu-time").value_or("0")), 0.0) << upload->body;
  }
  const double allocated = static_cast<double>(peaks[1]) - static_cast<double>(peaks[0]);
  EXPECT_NEAR(allocated, 100e6, 10e6) << peaks[0] << " " << peaks[1];
  // /metrics sums them, once each run has been counted.
  const auto address = test::EveryMatch(agent_->Stderr(), "Serving /health and /metrics on http://([0-9.:]+)\n");
  ASSERT_EQ(address.size(), 1u) << agent_->Stderr();
  const std::string expected = fmt::format("velto_agent_run_peak_memory_bytes_sum {}\n"
                                           "velto_agent_run_peak_memory_bytes_count 2\n",
                                           peaks[0] + peaks[1]);
  std::string metrics;
  for (int i = 0; i < 50 && metrics.find(expected) == std::string::npos; ++i) {
    metrics = test::HttpFetch("GET", "http://" + address[0][1] + "/metrics").body;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(metrics.find(expected), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("velto_agent_run_oom_kills_total 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("# TYPE velto_agent_run_cpu_seconds_total counter\n"), std::string::npos) << metrics;
}

TEST_F(RunCgroupTest, AReattachedRunKeepsItsLimits) {
  if (!Enter(CgroupVersion::kV1)) GTEST_SKIP() << WhyNot(CgroupVersion::kV1);
  const std::string allocate = Script("allocate.sh", kAllocate);
  const std::string job = Script("job.sh", fmt::format(R"(echo up
while [ ! -e {0}/go ]; do sleep 0.05; done
exec sh {1} 200000000
)", dir_.Path().string(), allocate));
  test::TestBackend backend;
  options_ = {"-run-memory-max", "64M"};
  StartIn(backend);
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  server->SendText(JobMessage("sh " + job));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
  agent_->Signal(SIGKILL);
  agent_->Wait(10s);
  // The next agent is given no limit: the run keeps the one it started with.
  options_ = {};
  StartIn(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  EXPECT_TRUE(LogHas("its keeper runs it still")) << agent_->Stderr();
  const auto groups = cgroups_->RunGroups("memory");
  ASSERT_EQ(groups.size(), 1u);
  std::ifstream limit(groups[0] + "/memory.limit_in_bytes");
  std::uint64_t bytes = 0;
  limit >> bytes;
  EXPECT_EQ(bytes, std::uint64_t{64} << 20);
  dir_.Write("go", "");
  std::vector<std::string> lines;
  EXPECT_EQ(Final(*again, lines).at("type").as_string(), "process:error");
  EXPECT_TRUE(LogHas("The kernel's out-of-memory killer ended 1 process of the run\n")) << agent_->Stderr();
  const auto upload = backend.WaitForUpload(0, 20s);
  ASSERT_TRUE(upload);
  EXPECT_EQ(Field(*upload, "oom-killed"), "1");
}

TEST_F(RunCgroupTest, AStartRemovesTheGroupsOfRunsThatAreGone) {
  if (!Enter(CgroupVersion::kV1)) GTEST_SKIP() << WhyNot(CgroupVersion::kV1);
  const std::string freezerRuns = cgroups_->Folder("freezer") + "/runs";
  std::vector<std::string> gone;
  for (const std::string controller : {"freezer", "memory", "pids", "cpu", "cpuacct"}) {
    const std::string runs = cgroups_->Folder(controller) + "/runs";
    ::mkdir(runs.c_str(), 0755);
    gone.push_back(runs + "/run-0123456789abcdef");
    ASSERT_EQ(::mkdir(gone.back().c_str(), 0755), 0) << gone.back();
  }
  // A group that still holds a process may be another agent's run; a folder of another name is not a run's.
  const std::string busy = freezerRuns + "/run-fedcba9876543210";
  const std::string other = freezerRuns + "/other";
  const std::string spare = freezerRuns + "/spare-0123456789abcdef";  // an earlier agent's, made ahead
  ASSERT_EQ(::mkdir(busy.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(spare.c_str(), 0755), 0);
  test::Child sleeper({"/bin/sh", "-c", fmt::format("echo $$ > {}/cgroup.procs && exec sleep 60", busy)});
  for (int i = 0; i < 100 && ReadText(busy + "/cgroup.procs").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(ReadText(busy + "/cgroup.procs"), "");
  test::TestBackend backend;
  // The limits have the runs in every hierarchy.
  options_ = {"-run-tasks-max", "100", "-run-cpu-max", "1"};
  StartIn(backend);
  ASSERT_TRUE(backend.WaitForConnection(0, 20s)) << agent_->Stderr();
  EXPECT_TRUE(LogHas("Removed the cgroups of 1 run that is gone\n")) << agent_->Stderr();
  for (const std::string& group : gone) EXPECT_FALSE(std::filesystem::exists(group)) << group;
  EXPECT_TRUE(std::filesystem::exists(busy));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(spare));
}

TEST_F(RunCgroupTest, AnAgentThatCantMakeAGroupRunsWithoutOneOrRefusesALimit) {
  struct Case {
    const char* name;
    bool delegated;
    std::vector<std::string> options;
    const char* expected;  // the start line without limits, or the one line of the refusal with them
  };
  const Case cases[] = {
      {"not delegated", false, {},
       "Runs have no cgroup of their own (the agent's cgroup {} is not delegated to it (systemd's Delegate=yes)): "
       "their keepers alone hold their processes, and no run limit can be set\n"},
      {"not delegated, a limit", false, {"-run-tasks-max", "50"},
       "velto-agent: -run-tasks-max 50: can't be kept: the agent's cgroup {} is not delegated to it (systemd's "
       "Delegate=yes)\n"},
      {"delegated without the controller", true, {"-run-memory-max", "64M"},
       "velto-agent: -run-memory-max needs cgroup v2's memory controller, which the agent's cgroup {} is not given "
       "(systemd's Delegate=yes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!Enter(CgroupVersion::kV2, c.delegated)) GTEST_SKIP() << WhyNot(CgroupVersion::kV2);
    const std::string expected = fmt::format(fmt::runtime(c.expected), cgroups_->Path());
    test::TestBackend backend;
    options_ = c.options;
    StartIn(backend);
    if (c.options.empty()) {
      auto server = backend.WaitForConnection(0, 20s);
      ASSERT_TRUE(server) << agent_->Stderr();
      EXPECT_TRUE(LogHas(expected)) << agent_->Stderr();
      server->SendText(JobMessage("echo ok"));
      std::vector<std::string> lines;
      EXPECT_EQ(Final(*server, lines).at("type").as_string(), "process:success");
      EXPECT_EQ(lines, std::vector<std::string>{"ok"});
      const auto upload = backend.WaitForUpload(0, 20s);
      ASSERT_TRUE(upload);
      EXPECT_EQ(Field(*upload, "peak-memory"), std::nullopt) << "no new field where the run has no group";
      EXPECT_EQ(Field(*upload, "cpu-time"), std::nullopt);
      agent_->Signal(SIGINT);
      EXPECT_EQ(agent_->Wait(10s), 0);
    } else {
      EXPECT_EQ(agent_->Wait(10s), 2);
      agent_->JoinReaders();
      EXPECT_EQ(agent_->Stderr(), expected);
    }
    TearDown();
  }
}

TEST_F(RunCgroupTest, AKeeperLostWhileTheAgentRunsHasItsRunsGroupEnded) {
  if (!Enter(CgroupVersion::kV1)) GTEST_SKIP() << WhyNot(CgroupVersion::kV1);
  const std::string daemon = Script("daemon.sh", "sleep 300\necho done\n");
  // The upload, after which the run's group goes, never returns: what ends the run's processes is its end.
  test::TestBackend backend({.unansweredUploads = true});
  StartIn(backend);
  auto server = backend.WaitForConnection(0, 20s);
  ASSERT_TRUE(server) << agent_->Stderr();
  server->SendText(JobMessage(fmt::format("sh -c 'setsid sh {} & echo up; exec sleep 300'", daemon)));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "up");
  // The keeper and the program (whose arguments name the daemon too), the daemon's shell and its sleep.
  for (int i = 0; i < 100 && test::LiveProcessesMarked(daemon).size() < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(test::LiveProcessesMarked(daemon).size(), 4u);
  const auto keepers = test::LiveChildrenOf(agent_->Pid());
  ASSERT_EQ(keepers.size(), 1u);
  ::kill(keepers[0], SIGKILL);
  const auto ended = Next(*server, "process:error");
  EXPECT_EQ(ended.at("exit-err").as_string(), "the run keeper ended without recording the run's end") << ended;
  EXPECT_EQ(test::LiveProcessesMarked(daemon), std::vector<pid_t>{});
}

// With or without a cgroup, the kernel's out-of-memory killer picks a job's process before the agent and the
// keeper, which keep their own score.
TEST_F(RunCgroupTest, AJobsProcessesAreTheOutOfMemoryKillersFirstPick) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage("sh -c 'cat /proc/self/oom_score_adj; sleep 300'"));
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), "1000");
  const auto keepers = test::LiveChildrenOf(agent_->Pid());
  ASSERT_EQ(keepers.size(), 1u);
  EXPECT_EQ(ReadText(fmt::format("/proc/{}/oom_score_adj", keepers[0])), ReadText("/proc/self/oom_score_adj"));
  EXPECT_EQ(ReadText(fmt::format("/proc/{}/oom_score_adj", agent_->Pid())), ReadText("/proc/self/oom_score_adj"));
  server->SendText(R"({"payload":{"kill":true}})");
  Next(*server, "process:error");
}

}  // namespace
}  // namespace velto
