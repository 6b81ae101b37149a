// Start-up through the real binary: options, the configuration file in the agent directory, and the
// PrintAndQuit prompt. The agent is invoked through a link in a temporary directory, which makes that
// directory its agent directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "support/child.hpp"
#include "support/pattern.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// Nothing listens on port 1 of loopback, so an agent that gets past start-up fails its connection at once.
constexpr char kBackend[] = "ws://127.0.0.1:1/velto";

class StartupBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(VELTO_AGENT_BINARY, dir_ / "velto-agent");
  }
  test::Finished Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), (dir_ / "velto-agent").string());
    return test::RunToEnd(args, {}, input);
  }
  Config Stored() {
    auto config = GetConfig((dir_ / ".config").string());
    EXPECT_TRUE(config) << config.error().text;
    return config.value_or(Config{});
  }
  test::TempDir dir_;
};

TEST_F(StartupBinaryTest, FirstRunCreatesTheConfigurationBesideTheProgram) {
  const auto run = Run({"-backend-url", kBackend, "--api-token=s3cr3t-token"});
  const Config config = Stored();
  EXPECT_TRUE(test::MatchesWhole(config.AgentID, "[0-9a-v]{20}")) << config.AgentID;
  EXPECT_EQ(config.BackendURL, kBackend);
  EXPECT_EQ(config.APIToken, "s3cr3t-token");
  EXPECT_EQ(config.ClientID, "");
  EXPECT_EQ(config.DefaultTimeout, 30);
  EXPECT_FALSE(config.Enabled);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / ".config").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string prefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d startup\.cpp:\d+: )";
  EXPECT_TRUE(test::MatchesPart(
      run.err, prefix + R"(Failed to load configuration from \[\./\.config\] at Agent working dirctory \[)" +
                   dir_.Path().string() + R"(\]: open \./\.config: No such file or directory\n)"))
      << run.err;
  EXPECT_TRUE(test::MatchesPart(run.err, prefix + R"(Saved configuration to \[\./\.config\]\n)"))
      << run.err;
  EXPECT_EQ(run.err.find("s3cr3t-token"), std::string::npos);
  EXPECT_EQ(run.out, "");
}

TEST_F(StartupBinaryTest, FirstRunWithoutRequiredOptionsWaitsForEnter) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "--backend-url <websocket Velto backend url> is required when running Velto for the first time"},
      {{"-backend-url", "REQUIRED", "-api-token", "t"},
       "--backend-url <websocket Velto backend url> is required when running Velto for the first time"},
      {{"-backend-url", kBackend}, "-- api-token <api token> is required when running Velto for the first time"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), (dir_ / "velto-agent").string());
    test::Child child(argv);
    EXPECT_FALSE(child.Wait(300ms)) << "it must wait for Enter";
    child.WriteStdin("\n");
    EXPECT_EQ(child.Wait(10s), 1);
    child.JoinReaders();
    EXPECT_EQ(child.Stdout(), "\n\n" + message + "\nHit Enter to exit\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".config"));
  }
  // The end of input ends the wait as well.
  EXPECT_EQ(Run({}).status, 1);
}

TEST_F(StartupBinaryTest, LaterRunsMergeGivenOptionsAndRewriteOnlyOnChange) {
  Run({"-backend-url", kBackend, "-api-token", "t1", "-client-type", "c1"});
  const Config first = Stored();
  const auto inode = [&] { return std::filesystem::last_write_time(dir_ / ".config"); };
  const auto before = inode();

  auto run = Run({"-backend-url", kBackend, "-api-token", "t1", "-client-type", "c1"});
  EXPECT_EQ(run.err.find("Saved configuration"), std::string::npos) << run.err;
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(Stored(), first);

  Run({"-api-token", "REQUIRED", "-client-type", "OPTIONAL"});
  EXPECT_EQ(Stored(), first);

  run = Run({"-api-token", "t2", "-client-type", ""});
  EXPECT_NE(run.err.find("Saved configuration to [./.config]"), std::string::npos) << run.err;
  Config expected = first;
  expected.APIToken = "t2";
  expected.ClientID = "";
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(run.err.find("t2"), std::string::npos) << run.err;
}

TEST_F(StartupBinaryTest, OddOptionValuesAreStoredAndReadBackExactly) {
  std::string odd = "ws://127.0.0.1:1/?a=\"quoted\"&b=<tag>\\back\tslash\nline \xE2\x80\xA8 caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  while (odd.size() < 50000) odd += odd;  // an argument may hold up to 128 KiB
  Run({"-backend-url", odd, "-api-token", "t=+/" + odd, "-client-type", "-dash"});
  Config config = Stored();
  EXPECT_EQ(config.BackendURL, odd);
  EXPECT_EQ(config.APIToken, "t=+/" + odd);
  EXPECT_EQ(config.ClientID, "-dash");
  // Read back by the agent itself: the same values count as unchanged.
  const auto run = Run({"-backend-url", odd, "-api-token", "t=+/" + odd, "-client-type", "-dash"});
  EXPECT_EQ(run.err.find("Saved configuration"), std::string::npos);
}

TEST_F(StartupBinaryTest, StoredValuesTheOptionsDoNotNameAreKept) {
  dir_.Write(".config", R"({"agent-id":"keepme","backend-url":"ws://127.0.0.1:1","default-timeout":7,)"
                        R"("enabled":true,"extra":1,"api-token":"t"})");
  Run({"-client-type", "new"});
  const Config config = Stored();
  EXPECT_EQ(config, (Config{"keepme", "ws://127.0.0.1:1", "t", "new", 7, true}));
  EXPECT_EQ(dir_.Read(".config").find("extra"), std::string::npos);
}

TEST_F(StartupBinaryTest, AnUnreadableConfigurationIsAFirstRun) {
  for (const std::string bad : {"not json", R"({"agent-id":"old","default-timeout":30.0})", "\xFF\xFE"}) {
    dir_.Write(".config", bad);
    const auto run = Run({"-backend-url", kBackend, "-api-token", "t"});
    EXPECT_NE(run.err.find("Failed to load configuration from [./.config]"), std::string::npos) << run.err;
    const Config config = Stored();
    EXPECT_EQ(config.AgentID.size(), 20u) << bad;
    EXPECT_EQ(config.DefaultTimeout, 30);
  }
}

TEST_F(StartupBinaryTest, ConfigPathAndAgentDirectoryFollowTheInvocationPath) {
  // A bare name found on the search path: the working directory is the agent directory.
  test::TempDir work;
  const auto run = test::RunToEnd({"velto-agent", "-backend-url", kBackend, "-api-token", "t", "-config-path",
                                   "sub.json"},
                                  {.executable = VELTO_AGENT_BINARY, .workingDirectory = work.Path().string()});
  EXPECT_TRUE(std::filesystem::exists(work / "sub.json")) << run.err;

  // A relative path with a directory part: that directory, seen from the working directory.
  std::filesystem::create_directories(work / "bin");
  std::filesystem::create_symlink(VELTO_AGENT_BINARY, work / "bin" / "velto-agent");
  test::RunToEnd({"./bin/../bin/velto-agent", "-backend-url", kBackend, "-api-token", "t"},
                 {.workingDirectory = work.Path().string()});
  EXPECT_TRUE(std::filesystem::exists(work / "bin" / ".config"));
}

TEST_F(StartupBinaryTest, AConfigurationThatCannotBeSavedEndsThroughThePrompt) {
  const auto run = Run({"-backend-url", kBackend, "-api-token", "t", "-config-path", "missing/.config"}, "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "\n\nFailed to save configuration to [missing/.config]: open missing/.config: No such file or "
            "directory\nHit Enter to exit\n");
}

TEST_F(StartupBinaryTest, AFullDiskKeepsTheStoredConfiguration) {
  const test::SmallFileSystem disk(dir_ / "disk", "64k");
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_EQ(Run({"-backend-url", kBackend, "-api-token", "t", "-config-path", "disk/.config"}, "\n").status, 1);
  const auto stored = GetConfig((dir_ / "disk" / ".config").string());
  ASSERT_TRUE(stored) << stored.error().text;
  disk.Fill();
  const auto run = Run({"-client-type", "changed", "-config-path", "disk/.config"}, "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Failed to save configuration to [disk/.config]: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
  const auto after = GetConfig((dir_ / "disk" / ".config").string());
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(*after, *stored) << "the stored configuration is kept whole";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "disk")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".config", "filler"})) << "no temporary file is left behind";
}

TEST_F(StartupBinaryTest, HelpVersionAndOptionErrors) {
  auto run = Run({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.rfind("Usage of " + (dir_ / "velto-agent").string() + ":\n", 0), 0u) << run.err;
  run = Run({"-nope"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".config"));
  run = Run({"-version"});
  EXPECT_EQ(run.status, 0);
  // The name and the version first, then the build, on one line.
  EXPECT_TRUE(test::MatchesWhole(
      run.out, "velto-agent 2\\.0\\.6 \\(commit ([0-9a-f]{12}(\\+changes)?|unknown), built [0-9]{4}-[0-9]{2}-[0-9]{2}, "
               "(g\\+\\+|clang) [^)]+\\)\n"))
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".config"));
}

}  // namespace
}  // namespace velto
