// The agent's command line: nine string options, three duration options and four run limits, each written
// -name value, -name=value, or with two dashes; one switch, written -name (on) or -name=BOOL; and the
// requests for help and for the version. Parsing stops at the first argument that is not an option or after
// a lone "--"; the last of repeated options wins. Errors and the help request produce the texts that main writes to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Defaults that stand for an option that was not given; a value equal to one counts as absent.
inline constexpr std::string_view kRequired = "REQUIRED";
inline constexpr std::string_view kOptional = "OPTIONAL";
// The log's formats: the lines as they always were, or one JSON object a line for log shippers.
inline constexpr std::string_view kLogText = "text";
inline constexpr std::string_view kLogJson = "json";

struct Options {
  std::string configPath = "./.config";
  std::string backendURL{kRequired};
  std::string apiToken{kRequired};
  std::string clientID{kOptional};
  std::string metricsAddress;  // HOST:PORT of the health and metrics listener; none when empty
  std::string metricsNames;    // names, comma-separated, that a request's Host may give for that listener
  std::string apiTokenFile;    // a file that holds the API token, read at start in place of apiToken
  std::string jobUser;         // whom every job runs as; the agent's own user when empty
  std::string hooksDir;        // the operator's pre-run and post-run hooks; none when empty
  std::chrono::nanoseconds hookTimeout = std::chrono::minutes(5);  // how long each hook may take
  std::string logFormat{kLogText};  // kLogText or kLogJson
  bool once = false;           // take the first job alone, and end after its upload
  std::chrono::nanoseconds onceWait{0};      // with once: how long to wait for the job; zero for ever
  std::chrono::nanoseconds exitWhenIdle{0};  // how long without a run going ends the agent; zero for never
  // How long a killed or timed-out run's processes have between SIGTERM and SIGKILL; zero: SIGKILL at once.
  std::chrono::nanoseconds killGrace = std::chrono::seconds(10);
  // Limits of each run's cgroup, and of all runs' together; none when not given.
  std::optional<std::uint64_t> runMemoryMax;   // bytes
  std::optional<std::uint64_t> runsMemoryMax;  // bytes
  std::optional<std::uint64_t> runTasksMax;
  std::optional<double> runCpuMax;             // cores
  // Where each run's scratch folder (its TMPDIR) is made; .scratch in the agent directory when empty.
  std::string scratchDir;
  // The free disk, in bytes, below which a job is refused; the runs' logs' margin when not given.
  std::optional<std::uint64_t> minFreeDisk;
};

// Where an option's value stands among the arguments: args[index] from offset on.
struct ArgumentValue {
  std::size_t index = 0;
  std::size_t offset = 0;
};

struct CommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string message;  // for kHelp the usage text; for kError the error line followed by the usage text
  std::vector<ArgumentValue> apiTokens;  // every api-token value given, the last one included
};

// Parses args, the arguments after the program name; program is the invocation path shown in the usage.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args);

std::string UsageText(std::string_view program);

// A boolean word: 1, t, T, TRUE, true, True, and 0, f, F, FALSE, false, False; nothing for any other text.
std::optional<bool> ParseBoolValue(std::string_view text);

// Overwrites the API token values in args, the process's own argument memory after the program name as
// ParseCommandLine read it, so that ps and /proc/PID/cmdline show *** where the token stood (the rest of
// its bytes become NULs). Call once the options have been copied out of args.
void HideApiTokens(std::span<char*> args, const CommandLine& commandLine);

}  // namespace velto
