// The spool through the real binary: a job that writes far past the link's memory bound while the backend is
// away goes on to its end, and every line arrives afterwards, in order; where the spool can't take more (its
// budget, a full disk, a directory the agent may not write, its file removed), the job waits on its pipe as
// it would without one, and still nothing is lost.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "support/run_output_fixture.hpp"
#include "support/small_file_system.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::JobMessage;

// Far past the link's 4 MiB: each line's event is about a hundred bytes.
constexpr int kLines = 300000;
// Half of them, a pause, the other half, and then a sign that the job came to its end.
const std::string kJob = fmt::format("sh -c 'sleep 1; seq {}; sleep 1; seq {} {}; touch results/finished'",
                                     kLines / 2, kLines / 2 + 1, kLines);
// Reconnection attempts a few tens of milliseconds apart, so that the backend's return is seen at once.
const std::map<std::string, std::string> kShortSchedule{{"VELTO_TEST_PAUSE_UNIT_MS", "20"}};

enum class Spooling { kWhole, kBudget, kDiskFull, kUnwritable, kRemoved };

struct Row {
  Spooling spooling;
  const char* name;
  std::map<std::string, std::string> env;
  const char* logged;  // what the agent says when the spool takes no more; none when it takes it all
};

const Row kRows[] = {
    {Spooling::kWhole, "SpooledWhole", {}, nullptr},
    {Spooling::kBudget, "BudgetReached", {{"VELTO_TEST_SPOOL_BUDGET", "1048576"}},
     "Spool [.spool] is full: its budget of 1048576 bytes is reached; run output waits for the backend meanwhile"},
    {Spooling::kDiskFull, "DiskFull", {}, "Spool [.spool] is full: its file system keeps its last "},
    {Spooling::kUnwritable, "UnwritableDirectory", {}, "Spool [.spool]: can't write it: open: Permission denied"},
    {Spooling::kRemoved, "RemovedUnderTheAgent", {}, "Spool [.spool]: it was removed; what it held is still sent"},
};

// The row's name, in place of its bytes, where GoogleTest shows a parameter.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SpoolTest : public test::RunOutputFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override {
    // The test's own removal of the directory needs no mode, but a later look into it might.
    fs::permissions(dir_.Path(), fs::perms(0700));
    RunOutputFixture::TearDown();
  }

  fs::path SpoolFile() const { return dir_ / ".spool"; }
  bool Finished() const { return fs::exists(dir_ / "results" / "finished"); }

  // Waits up to timeout for what; false when it did not come.
  static bool WaitFor(const std::function<bool()>& what, std::chrono::seconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; !what();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Starts the agent as the user nobody when the test runs as root, whom no directory's mode holds back. The
  // agent and the keeper beside it are copies in a folder that nobody may enter, since the build tree may sit
  // in one that only its owner may (a home of mode 0700); the link in the agent directory points there.
  void StartAsOtherUser(const test::TestBackend& backend, const std::map<std::string, std::string>& env) {
    if (::geteuid() != 0) return Start(backend, env);
    fs::permissions(programs_.Path(), fs::perms(0755));
    for (const fs::path program : {VELTO_AGENT_BINARY, VELTO_KEEPER_BINARY}) {
      fs::copy_file(program, programs_ / program.filename());
    }
    fs::remove(dir_ / "velto-agent");
    fs::create_symlink(programs_ / "velto-agent", dir_ / "velto-agent");
    for (const fs::path& path : {dir_.Path(), dir_ / "results"}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    agent_ = std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                 (dir_ / "velto-agent").string(), "-backend-url", backend.Url(), "-api-token",
                                 "secret-token", "-client-type", "ci"},
        test::ChildOptions{.setEnv = env, .unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}});
  }

  test::TempDir programs_;  // the programs that another user runs
};

TEST_P(SpoolTest, AJobGoesOnThroughAnOutageOrWaitsAndEveryLineFollowsInOrder) {
  const Row& row = GetParam();
  // The agent directory on an 8 MiB file system of its own.
  std::optional<test::SmallFileSystem> disk;
  if (row.spooling == Spooling::kDiskFull) {
    disk.emplace(dir_.Path(), "8m");
    if (!disk->Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    SetUp();
  }
  // What an earlier process left goes at the start.
  std::ofstream(SpoolFile()) << "{\"type\":\"process:stdout\",\"text\":\"left\"}\n";
  auto backend = std::make_unique<test::TestBackend>();
  const std::uint16_t port = backend->Port();
  std::map<std::string, std::string> env = kShortSchedule;
  env.insert(row.env.begin(), row.env.end());
  if (row.spooling == Spooling::kUnwritable) {
    StartAsOtherUser(*backend, env);
  } else {
    Start(*backend, env);
  }
  auto first = backend->WaitForConnection(0, 20s);
  ASSERT_TRUE(first) << agent_->Stderr();
  Next(*first, "telemetry");
  EXPECT_FALSE(fs::exists(SpoolFile()));
  EXPECT_TRUE(LogHas("Removed the spool [.spool] that an earlier process left")) << agent_->Stderr();
  if (row.spooling == Spooling::kUnwritable) fs::permissions(dir_.Path(), fs::perms(0555));

  first->SendText(JobMessage(kJob));
  Next(*first, "process:started");
  backend.reset();  // nothing listens while the job writes
  if (row.spooling == Spooling::kRemoved) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(SpoolFile()); }, 30s)) << agent_->Stderr();
    fs::remove(SpoolFile());
  }
  if (row.logged == nullptr) {
    ASSERT_TRUE(WaitFor([&] { return Finished(); }, 60s)) << "the job was held\n" << agent_->Stderr();
    struct stat status {};
    ASSERT_EQ(::stat(SpoolFile().c_str(), &status), 0) << "the spool holds the output meanwhile";
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  } else {
    // Filling the spool to its bound is the agent's work on hundreds of thousands of lines, which takes a
    // minute under ThreadSanitizer on two cores shared with the suite's other floods.
    ASSERT_TRUE(LogHas(row.logged, 1, 120s)) << agent_->Stderr();
    // A job let go would end within a second or two.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(Finished()) << "the job waits on its pipe";
  }

  ExpectNumbersOnReturn(backend, port, kLines);
  EXPECT_TRUE(Finished());
  EXPECT_FALSE(fs::exists(SpoolFile())) << "nothing is left once all was sent";
}

INSTANTIATE_TEST_SUITE_P(Spooling, SpoolTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velto
