// Each run's scratch folder and the disk floor, through the real binary: a job's TMPDIR is a folder of its own,
// the job's user's alone, and goes with the run whatever ended it (its own end, a kill, its time-out, an agent
// killed meanwhile and started again) and whatever the job left there (a gigabyte, a deep tree, a folder it
// made unreadable, links out of it, which are not followed); a start removes the folder of a run that no
// record names; a job that arrives while the journal's disk is below its floor is refused, and nothing runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "support/agent_test.hpp"
#include "support/http_client.hpp"
#include "support/pattern.hpp"
#include "support/small_file_system.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::JobMessage;

constexpr uid_t kScratchJobUid = 65534;

class ScratchTest : public test::AgentTest {
 protected:
  // The job: says its TMPDIR, its mode and owner, fills it with what a job may leave (a gigabyte's file, a deep
  // tree, a folder it made unreadable, links to a file and a folder outside), says "ready", then does then.
  std::string Job(const std::string& then) const {
    return fmt::format(
        "sh -c 'echo \"$TMPDIR\"; stat -c \"%a %u\" \"$TMPDIR\"; cd \"$TMPDIR\" || exit 9; "
        "fallocate -l 1G big || head -c 1073741824 /dev/zero > big; "
        "mkdir -p a/b/c/d/e && echo x > a/b/c/d/e/f && mkdir locked && echo x > locked/f && chmod 000 locked; "
        "ln -s \"{0}/file\" link; ln -s \"{0}\" folderlink; echo ready; {1}'",
        Outside().string(), then);
  }
  std::filesystem::path Outside() const { return dir_ / "outside"; }

  // What outside holds is the job's to reach through its links, never the removal's.
  void ExpectOutsideKept() const {
    EXPECT_TRUE(std::filesystem::exists(Outside() / "file"));
    EXPECT_TRUE(std::filesystem::exists(Outside() / "inner" / "kept"));
  }

  void SetUp() override {
    test::AgentTest::SetUp();
    std::filesystem::create_directories(Outside() / "inner");
    dir_.Write("outside/file", "mine");
    dir_.Write("outside/inner/kept", "mine");
  }
};

TEST_F(ScratchTest, EachRunsTmpdirIsItsOwnAndGoesWithItsEndWhateverEndedIt) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    const char* then;
    const char* final;
    bool kill;
    bool jobUser;
  } rows[] = {
      {"its own end", "exit 0", "process:success", false, false},
      {"a kill", "while :; do sleep 0.1; done", "process:error", true, false},
      {"its time-out", "while :; do sleep 0.1; done", "process:timeout", false, false},
      {"its own end, as a job user", "exit 0", "process:success", false, true},
      {"a kill, as a job user", "while :; do sleep 0.1; done", "process:error", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.jobUser && !root) continue;  // running jobs as another user takes root here
    if (row.jobUser) {
      // As the package lays it out: the job user may enter the agent directory, and the results are its own.
      std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
      ASSERT_EQ(::chown((dir_ / "results").c_str(), kScratchJobUid, kScratchJobUid), 0);
      options_ = {"-job-user", "nobody"};
    }
    dir_.Write(".config", R"({"agent-id":"scratch","backend-url":"ws://127.0.0.1:1","default-timeout":1,)"
                          R"("enabled":true,"api-token":"t"})");
    test::TestBackend backend;
    Start(backend, {{"VELTO_TEST_TIMEOUT_MINUTE_S", "4"}, {"TMPDIR", "/agents-own-tmp"}});
    auto server = backend.WaitForConnection(0, 20s);
    ASSERT_TRUE(server) << agent_->Stderr();
    server->SendText(JobMessage(Job(row.then)));
    std::vector<std::string> lines;
    const std::string folder = Next(*server, "process:stdout").at("text").as_string().c_str();
    EXPECT_EQ(std::filesystem::path(folder).parent_path(), dir_ / ".scratch");
    EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("run-")) << folder;
    EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(),
              fmt::format("700 {}", row.jobUser ? kScratchJobUid : ::geteuid()));
    if (row.kill) {
      EXPECT_EQ(Next(*server, "process:stdout", 30s).at("text").as_string(), "ready");
      server->SendText(R"({"command":"kill","payload":{"kill":true}})");
    }
    const auto ended = UntilFinal(*server, lines, nullptr, 60s);
    EXPECT_EQ(ended.at("type").as_string(), row.final) << agent_->Stderr();
    if (!row.kill) {
      EXPECT_EQ(lines, std::vector<std::string>{"ready"});
    }
    ASSERT_TRUE(backend.WaitForUpload(0, 30s)) << agent_->Stderr();
    EXPECT_TRUE(RunsRecordedGone());
    EXPECT_FALSE(std::filesystem::exists(folder)) << agent_->Stderr();
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / ".scratch"));
    // The gigabyte at least, and the 11 entries of the folder.
    const auto held = test::EveryMatch(agent_->Stderr(), "its scratch folder held ([0-9]+) bytes in ([0-9]+) entries, removed\n");
    ASSERT_EQ(held.size(), 1u) << agent_->Stderr();
    EXPECT_GE(std::stoull(held[0][1]), std::uint64_t{1} << 30);
    EXPECT_EQ(held[0][2], "11");
    ExpectOutsideKept();
    agent_.reset();
  }
}

TEST_F(ScratchTest, AKilledAgentsRunLosesItsFolderAtItsEndAfterTheRestartAndAGoneRunsFolderGoesAtStart) {
  test::TestBackend backend;
  auto server = StartConnected(backend);
  ASSERT_TRUE(server);
  server->SendText(JobMessage(Job("sleep 3")));
  const std::string folder = Next(*server, "process:stdout").at("text").as_string().c_str();
  EXPECT_EQ(Next(*server, "process:stdout").at("text").as_string(), fmt::format("700 {}", ::geteuid()));
  EXPECT_EQ(Next(*server, "process:stdout", 30s).at("text").as_string(), "ready");
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s));
  EXPECT_TRUE(std::filesystem::exists(folder)) << "the run goes on with its folder";
  // What a run whose record is gone left, a tree too; and what is not a run's, which no start removes.
  std::filesystem::create_directories(dir_ / ".scratch/run-0123456789abcdef/deep/er");
  dir_.Write(".scratch/run-0123456789abcdef/deep/er/file", "left");
  std::filesystem::permissions(dir_ / ".scratch/run-0123456789abcdef/deep", std::filesystem::perms::none);
  std::filesystem::create_directory(dir_ / ".scratch/not-a-run");

  Start(backend);
  auto again = backend.WaitForConnection(1, 20s);
  ASSERT_TRUE(again) << agent_->Stderr();
  std::vector<std::string> lines;
  EXPECT_EQ(UntilFinal(*again, lines, nullptr, 60s).at("type").as_string(), "process:success");
  ASSERT_TRUE(backend.WaitForUpload(0, 30s)) << agent_->Stderr();
  EXPECT_TRUE(RunsRecordedGone());
  EXPECT_FALSE(std::filesystem::exists(folder)) << agent_->Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".scratch/run-0123456789abcdef")) << agent_->Stderr();
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".scratch/not-a-run"));
  EXPECT_TRUE(LogHas(fmt::format("Removed the scratch folder of a gone run, {}/run-0123456789abcdef: ",
                                 (dir_ / ".scratch").string())));
  EXPECT_TRUE(LogHas("its scratch folder held "));
  ExpectOutsideKept();
}

TEST_F(ScratchTest, ARootTheOperatorNamesIsUsedAHostsFolderKeepsItsModeAndOneThatCantBeMadeEndsTheStart) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    const char* root;
    std::optional<fs::perms> before;  // the folder as it stands before the start; none: missing
    fs::perms after;
  } rows[] = {
      {"made when missing", "elsewhere/scratch", std::nullopt, fs::perms::owner_all},
      {"a shared folder, as /tmp is", "shared", fs::perms::all | fs::perms::sticky_bit,
       fs::perms::all | fs::perms::sticky_bit},
  };
  fs::create_directory(dir_ / "elsewhere");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir_ / row.root;
    if (row.before) {
      fs::create_directory(root);
      fs::permissions(root, *row.before);
    }
    options_ = {"-scratch-dir", root.string()};
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage("sh -c 'echo \"$TMPDIR\"'"));
    const std::string folder = Next(*server, "process:stdout").at("text").as_string().c_str();
    EXPECT_EQ(fs::path(folder).parent_path(), root);
    ASSERT_TRUE(backend.WaitForUpload(0, 30s)) << agent_->Stderr();
    EXPECT_TRUE(RunsRecordedGone());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(fs::status(root).permissions(), row.after);
    agent_.reset();
  }

  dir_.Write("a-file", "");
  options_ = {"-scratch-dir", (dir_ / "a-file").string()};
  test::TestBackend backend;
  Start(backend);
  EXPECT_EQ(agent_->Wait(20s), 2);
  EXPECT_NE(agent_->Stderr().find("velto-agent: -scratch-dir: open " + (dir_ / "a-file").string() + ": Not a directory\n"),
            std::string::npos)
      << agent_->Stderr();
}

class DiskFloorTest : public ScratchTest {};

TEST_F(DiskFloorTest, AJobIsRefusedWhileTheJournalsDiskHasLessFreeThanItsFloorAndNothingRuns) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool smallDisk;   // the journal on a 1 MiB file system
    bool fill;        // every byte of it taken
    const char* floor;  // -min-free-disk; none for the default
    const char* needed;  // what the refusal says is needed; none when the job runs
  } rows[] = {
      {"a floor above any disk", false, false, "1000000T", "1099511627776000000"},
      {"the default floor on a full disk", true, true, nullptr, "52428"},
      {"a floor above what the disk has", true, false, "2M", "2097152"},
      {"a floor below what the disk has", true, false, "512k", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.smallDisk && !root) {
      std::printf("skipped \"%s\": mounting a small file system for the journal takes root\n", row.name);
      continue;
    }
    std::optional<test::SmallFileSystem> disk;
    if (row.smallDisk) {
      disk.emplace(dir_ / ".runs", "1m");
      ASSERT_TRUE(disk->Mounted());
      std::filesystem::permissions(dir_ / ".runs", std::filesystem::perms::owner_all);
      if (row.fill) disk->Fill();
    }
    options_ = {"-metrics-address", "127.0.0.1:0"};
    if (row.floor) options_.insert(options_.end(), {"-min-free-disk", row.floor});
    test::TestBackend backend;
    auto server = StartConnected(backend);
    ASSERT_TRUE(server);
    server->SendText(JobMessage("sh -c 'touch ran; echo ran'"));
    std::vector<std::string> lines;
    const auto ended = UntilFinal(*server, lines, nullptr, 60s);
    ASSERT_TRUE(backend.WaitForUpload(0, 30s)) << agent_->Stderr();
    if (row.needed == nullptr) {
      EXPECT_EQ(ended.at("type").as_string(), "process:success") << agent_->Stderr();
      EXPECT_TRUE(std::filesystem::exists(dir_ / "ran"));
      std::filesystem::remove(dir_ / "ran");
    } else {
      EXPECT_EQ(ended.at("type").as_string(), "process:failure");
      const std::string error(ended.at("error").as_string());
      const auto said = test::EveryMatch(error, "^not enough free disk: ([0-9]+) free, at least ([0-9]+) needed$");
      ASSERT_EQ(said.size(), 1u) << error;
      EXPECT_EQ(said[0][2], row.needed);
      EXPECT_LT(std::stoull(said[0][1]), std::stoull(said[0][2]));
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(std::filesystem::exists(dir_ / "ran")) << "nothing ran";
      EXPECT_TRUE(std::filesystem::is_empty(dir_ / ".scratch"));
      const auto address =
          test::EveryMatch(agent_->Stderr(), "Serving /health and /metrics on http://([0-9.:]+)\n");
      ASSERT_EQ(address.size(), 1u);
      const std::string metrics = test::HttpFetch("GET", "http://" + address[0][1] + "/metrics").body;
      EXPECT_NE(metrics.find("velto_agent_runs_refused_total{cause=\"disk_full\"} 1\n"), std::string::npos) << metrics;
      EXPECT_NE(metrics.find("velto_agent_runs_refused_total{cause=\"stopping\"} 0\n"), std::string::npos);
    }
    EXPECT_TRUE(RunsRecordedGone());
    agent_.reset();
  }
}

}  // namespace
}  // namespace velto
