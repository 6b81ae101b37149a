// Start-up: from the parsed options to the in-memory configuration and the results-upload URL. It moves the
// process into the agent directory, loads the configuration or creates it on a first run, and saves it when
// the options changed it. Problems that the person at the console must fix end in PrintAndQuit.
#pragma once

#include <chrono>
#include <cstdint>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exit_policy.hpp"
#include "config/command_line.hpp"
#include "config/config.hpp"
#include "job/job_user.hpp"
#include "runner/run_cgroup.hpp"
#include "runner/run_hooks.hpp"
#include "runner/scratch_folders.hpp"

namespace velto {

struct Startup {
  Config config;  // Enabled is true here, whatever the file holds
  std::string uploadResultsURL;
  std::string configPath;  // the configuration file, from the agent directory
  std::string metricsAddress;  // where to serve /health and /metrics; empty for nowhere
  ExitRules exitRules;         // when the agent ends by itself; by default never
  std::chrono::milliseconds killGrace{10'000};  // a stopped run's time between SIGTERM and SIGKILL
  std::vector<std::string> metricsNames;  // the names that requests may give for it besides its address
  std::optional<JobUser> jobUser;         // whom the jobs run as; none for the agent's own user
  std::shared_ptr<const RunCgroups> runCgroups;  // where runs get their groups; none when they can't
  std::optional<RunHooks> runHooks;              // the operator's hooks; none when not given
  std::string scratchRoot;  // where the runs' scratch folders go, an absolute path
  std::shared_ptr<const ScratchFolders> scratch;  // that root, readied
  std::optional<std::uint64_t> minFreeDisk;        // the disk floor; none for the runs' logs' margin
};

// The runs' cgroups, readied at the very start, before any thread (the agent may move itself into a group of
// its own), and the start line that says what they are or why there are none. An error, for main to end
// with status 2, when a limit the options ask for can't be kept.
struct TakenCgroups {
  std::shared_ptr<const RunCgroups> cgroups;
  std::string startLine;
};
Result<TakenCgroups> TakeRunCgroups(const Options& options);

// Whom the jobs run as, readied for at the very start.
struct JobRights {
  std::optional<JobUser> user;            // none for the agent's own user
  std::uint64_t droppedCapabilities = 0;  // what an agent with no job user was started with, and dropped
};

// The job user that options name, found and readied for at the very start, before any other thread (a problem
// is for the person who started the agent to fix: main ends with status 2); with no job user given, the
// capabilities that the agent holds are dropped instead, so that none reaches its jobs.
Result<JobRights> TakeJobUser(const Options& options);

// Runs the start-up steps after the options were parsed and the log was set up: first the token file, when
// one is given, whose token then stands for the api-token option (a file that can't be read ends in
// PrintAndQuit). argv0 is the invocation path; rights is what TakeJobUser found.
Startup StartUp(std::string_view argv0, const Options& options, JobRights rights);

// The upload URL for a backend URL: its "ws" scheme prefix (any letter case) becomes "http", and the upload
// path is appended: wss://host/base gives https://host/base/api/1/velto/upload-results.
std::string InferUploadResultsURL(std::string_view backendURL);

// Shows message on standard output between two empty lines and "Hit Enter to exit", waits for a line or the
// end of input, and exits with status 1.
[[noreturn]] void PrintAndQuit(std::string_view message);

}  // namespace velto
