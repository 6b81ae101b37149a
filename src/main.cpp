// velto-agent: makes this host a remote test-automation worker of a Velto backend.
#include <malloc.h>

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "agent/build_info.hpp"
#include "agent/main_loop.hpp"
#include "agent/receive_loop.hpp"
#include "agent/startup.hpp"
#include "base/log.hpp"
#include "base/start_time.hpp"
#include "base/time_text.hpp"
#include "monitor/cpu_percent.hpp"
#include "config/command_line.hpp"

// The allocator's arenas: by default up to eight for each core, one taken by each thread that allocates while
// the others are busy. A burst of runs (three threads each) then left 2.5-3 MiB resident in arenas that kept
// what their threads had freed, and more with each burst; two hold every thread's allocations as well
// (bench/run-rounds: 1.4 MiB above the idle agent after 100 runs at once, level from one burst to the next;
// 0.5 MiB with the trim when the last run ends).
constexpr int kArenas = 2;
// Blocks from 128 KiB up (glibc's own starting bound) are mapped for themselves and given back when freed. By
// default glibc raises that bound to the largest block freed, up to 32 MiB, after which a backend's large
// message left its copies in the arenas' heaps: the peak for one message of 16 MB went from 53 to 69 MiB.
constexpr int kMappedFrom = 128 << 10;

#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#else
constexpr const char* kCompiler = "g++ " __VERSION__;
#endif

int main(int argc, char** argv) {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  velto::MarkStartTime();
  velto::TakeCpuSample();

  const std::string_view program = argc > 0 ? argv[0] : "velto-agent";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const velto::CommandLine commandLine = velto::ParseCommandLine(program, args);
  if (commandLine.outcome == velto::CommandLine::Outcome::kVersion) {
    // The name and the version first, as scripts that read the version expect; then which build this is.
    std::printf("velto-agent " VELTO_AGENT_VERSION " (commit %s, built %s, %s)\n", velto::kBuildCommit,
                velto::kBuildDate, kCompiler);
    return 0;
  }
  if (commandLine.outcome != velto::CommandLine::Outcome::kRun) {
    std::fwrite(commandLine.message.data(), 1, commandLine.message.size(), stderr);
    return commandLine.outcome == velto::CommandLine::Outcome::kHelp ? 0 : 2;
  }
  // Any user of the host may read a process's arguments; the token has been copied out of them.
  velto::HideApiTokens(std::span<char*>(argv + (argc > 0 ? 1 : 0), argv + argc), commandLine);

  // Before any thread starts: the capabilities that the keepers need are readied on this one, which every
  // later thread copies.
  auto jobUser = velto::TakeJobUser(commandLine.options);
  if (!jobUser) {
    std::fprintf(stderr, "velto-agent: -job-user: %s\n", jobUser.error().text.c_str());
    return 2;
  }
  auto cgroups = velto::TakeRunCgroups(commandLine.options);
  if (!cgroups) {
    std::fprintf(stderr, "velto-agent: %s\n", cgroups.error().text.c_str());
    return 2;
  }
  auto hooks = velto::TakeRunHooks(commandLine.options);
  if (!hooks) {
    std::fprintf(stderr, "velto-agent: -hooks-dir: %s\n", hooks.error().text.c_str());
    return 2;
  }
  velto::log::Init(commandLine.options.logFormat == velto::kLogJson ? velto::log::Format::kJson
                                                                    : velto::log::Format::kText);
  velto::Startup startup = velto::StartUp(program, commandLine.options, std::move(*jobUser));
  auto scratch =
      velto::ScratchFolders::Open(startup.scratchRoot, startup.jobUser ? &*startup.jobUser : nullptr);
  if (!scratch) {
    std::fprintf(stderr, "velto-agent: -scratch-dir: %s\n", scratch.error().text.c_str());
    return 2;
  }
  startup.scratch = std::move(*scratch);
  VELTO_LOG("{}", cgroups->startLine);
  startup.runCgroups = std::move(cgroups->cgroups);
  if (*hooks) {
    std::string present;
    for (const std::string& name : (*hooks)->present) present += (present.empty() ? "" : ", ") + name;
    VELTO_LOG("Hooks from [{}]: {} (each within {})", (*hooks)->directory, present.empty() ? "none yet" : present,
              velto::PauseText((*hooks)->timeout));
  }
  startup.runHooks = std::move(*hooks);
  velto::RunMainLoop(startup, velto::RunReceiveLoop);
}
