#include "config/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "config/duration.hpp"
#include "config/run_limit_values.hpp"

namespace velto {

namespace {

// Where an option's value goes, which also tells its kind: a text, a duration, or a switch that takes no
// value of its own.
using OptionField =
    std::variant<std::string Options::*, std::chrono::nanoseconds Options::*, bool Options::*,
                 std::optional<std::uint64_t> Options::*, std::optional<double> Options::*>;

// How a whole number is written: a size (64M) or a plain count.
enum class NumberKind { kCount, kSize };

struct OptionSpec {
  std::string_view name;
  OptionField field;
  std::string_view help;
  std::string_view defaultValue;
  bool zeroAllowed = false;  // a duration of zero means something of its own
  NumberKind number = NumberKind::kCount;
};

// In alphabetical order, as the usage text lists them; an empty default is not shown.
const OptionSpec kOptionSpecs[] = {
    {"api-token", &Options::apiToken, "Quorvia API token", kRequired},
    {"api-token-file", &Options::apiTokenFile,
     "file holding the API token on one line, read in place of -api-token (no process listing shows it)", ""},
    {"backend-url", &Options::backendURL, "Velto backend URL", kRequired},
    {"client-type", &Options::clientID, "Velto optional client type", kOptional},
    {"config-path", &Options::configPath, "Velto configuration file", "./.config"},
    {"exit-when-idle", &Options::exitWhenIdle,
     "end with status 0 once no run has gone on for this long (such as 10m or 1h30m); off when not given", ""},
    {"hook-timeout", &Options::hookTimeout,
     "how long each hook of -hooks-dir may take before SIGKILL ends it (a pre-run hook's then refuses the run)",
     "5m0s"},
    {"hooks-dir", &Options::hooksDir,
     "folder of the operator's executables pre-run (run before each job's program, which it may refuse) and "
     "post-run (run after each run's end, whatever ended it); none when not given",
     ""},
    {"job-user", &Options::jobUser,
     "run every job as this user, away from the agent's files and processes (needs root, or CAP_SETUID, "
     "CAP_SETGID and CAP_KILL); the agent's own user when not given",
     ""},
    {"kill-grace", &Options::killGrace,
     "how long a killed or timed-out run's processes have after SIGTERM before SIGKILL (0s: SIGKILL at once)", "10s",
     true},
    {"log-format", &Options::logFormat,
     "text for the log's lines as they are, or json for one object a line (time, level, message, run_id)", kLogText},
    {"metrics-address", &Options::metricsAddress,
     "HOST:PORT to serve /health and /metrics on over HTTP (HOST empty: 127.0.0.1); off when not given", ""},
    {"metrics-names", &Options::metricsNames,
     "host names, comma-separated, that requests to a loopback -metrics-address may give besides its address", ""},
    {"min-free-disk", &Options::minFreeDisk,
     "refuse a job while the run journal's file system has less free than this (such as 1G); a twentieth of "
     "that file system, 256M at most, when not given",
     "", false, NumberKind::kSize},
    {"once", &Options::once,
     "take the first job alone, run it to its upload and end with status 0; a later job is refused", ""},
    {"once-wait", &Options::onceWait,
     "with -once: end with status 3 when no job came within this long; wait for ever when not given", ""},
    {"run-cpu-max", &Options::runCpuMax,
     "the CPU time each run may take, in cores (such as 2 or 0.5), in its cgroup; no limit when not given", ""},
    {"run-memory-max", &Options::runMemoryMax,
     "the memory (and swap) each run may take (such as 512M or 4G), in its cgroup; beyond it the kernel's "
     "out-of-memory killer ends a process of the run; no limit when not given",
     "", false, NumberKind::kSize},
    {"run-tasks-max", &Options::runTasksMax,
     "how many processes and threads each run may have at once, in its cgroup; no limit when not given", ""},
    {"runs-memory-max", &Options::runsMemoryMax,
     "the memory (and swap) all runs together may take (such as 4G), in the cgroup that holds theirs; no limit "
     "when not given",
     "", false, NumberKind::kSize},
    {"scratch-dir", &Options::scratchDir,
     "where each run gets a folder of its own as its TMPDIR, removed with the run; .scratch in the agent "
     "directory when not given",
     ""},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The word that the usage text shows after an option's name: what its value is, or nothing for a switch.
std::string_view ValueWord(const OptionSpec& spec) {
  constexpr std::string_view kWords[] = {" string", " duration", "", " int", " cores"};
  if (spec.number == NumberKind::kSize) return " size";
  return kWords[spec.field.index()];
}

bool IsSwitch(const OptionField& field) { return std::holds_alternative<bool Options::*>(field); }

// Takes text into the option's field; the error line when it is not a value of the option's kind.
std::optional<std::string> SetOption(Options& options, const OptionSpec& spec, std::string_view text) {
  if (const auto* field = std::get_if<std::string Options::*>(&spec.field)) {
    options.**field = std::string(text);
    return std::nullopt;
  }
  if (const auto* field = std::get_if<bool Options::*>(&spec.field)) {
    const std::optional<bool> value = ParseBoolValue(text);
    if (!value) return fmt::format("invalid boolean value \"{}\" for -{}: parse error", text, spec.name);
    options.**field = *value;
    return std::nullopt;
  }
  if (const auto* field = std::get_if<std::optional<std::uint64_t> Options::*>(&spec.field)) {
    const bool size = spec.number == NumberKind::kSize;
    options.**field = size ? ParseSize(text) : ParseCount(text);
    if (!(options.**field)) {
      return fmt::format("invalid value \"{}\" for flag -{}: {}", text, spec.name,
                         size ? "a size above zero, such as 512M or 4G" : "a whole number above zero");
    }
    return std::nullopt;
  }
  if (const auto* field = std::get_if<std::optional<double> Options::*>(&spec.field)) {
    options.**field = ParseCores(text);
    if (!(options.**field)) {
      return fmt::format("invalid value \"{}\" for flag -{}: a number of cores, such as 2 or 0.5", text, spec.name);
    }
    return std::nullopt;
  }
  const std::optional<std::chrono::nanoseconds> value = ParseDuration(text);
  if (!value) return fmt::format("invalid value \"{}\" for flag -{}: parse error", text, spec.name);
  if (value->count() <= 0 && !spec.zeroAllowed) {
    return fmt::format("invalid value \"{}\" for flag -{}: the duration must be above zero", text, spec.name);
  }
  options.*std::get<std::chrono::nanoseconds Options::*>(spec.field) = *value;
  return std::nullopt;
}

// The options that only make sense together, or not together; the error line when they don't fit.
std::optional<std::string> CheckTogether(const Options& options) {
  if (options.onceWait.count() > 0 && !options.once) return "flag -once-wait needs -once";
  if (options.logFormat != kLogText && options.logFormat != kLogJson) {
    return fmt::format("invalid value \"{}\" for flag -log-format: {} or {}", options.logFormat, kLogText, kLogJson);
  }
  if (options.once && options.exitWhenIdle.count() > 0) {
    return "flags -once and -exit-when-idle can't go together: -once-wait bounds the wait for the one job";
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> ParseBoolValue(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::string UsageText(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec& spec : kOptionSpecs) {
    text += fmt::format("  -{}{}\n    \t{}", spec.name, ValueWord(spec), spec.help);
    text += spec.defaultValue.empty() ? "\n" : fmt::format(" (default \"{}\")\n", spec.defaultValue);
  }
  return text + "  -version\n    \tprint the agent's name, version and build (commit, date, compiler), and end\n";
}

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args) {
  CommandLine result;
  const auto fail = [&](std::string line) {
    result.outcome = CommandLine::Outcome::kError;
    result.message = line + "\n" + UsageText(program);
    return result;
  };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    ++next;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

    std::string_view value;
    ArgumentValue where{next - 1, 0};
    bool hasValue = false;
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      where.offset = dashes + equals + 1;
      hasValue = true;
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = CommandLine::Outcome::kHelp;
        result.message = UsageText(program);
        return result;
      }
      if (name == "version" && !hasValue) {
        result.outcome = CommandLine::Outcome::kVersion;
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue && IsSwitch(spec->field)) {
      // A switch given alone is on; its value, if any, stands after an equals sign.
      value = "true";
    } else if (!hasValue) {
      if (next == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      where = {next, 0};
      value = args[next++];
    }
    if (auto invalid = SetOption(result.options, *spec, value)) return fail(*invalid);
    if (spec->field == OptionField(&Options::apiToken)) result.apiTokens.push_back(where);
  }
  if (auto misfit = CheckTogether(result.options)) return fail(*misfit);
  if (!result.options.apiTokenFile.empty() && result.options.apiToken != kRequired) {
    return fail("-api-token and -api-token-file exclude each other");
  }
  return result;
}

void HideApiTokens(std::span<char*> args, const CommandLine& commandLine) {
  constexpr std::string_view kShown = "***";
  for (const ArgumentValue& token : commandLine.apiTokens) {
    char* const value = args[token.index] + token.offset;
    const std::size_t length = std::strlen(value);
    const std::size_t shown = std::min(length, kShown.size());
    std::memcpy(value, kShown.data(), shown);
    std::memset(value + shown, 0, length - shown);
  }
}

}  // namespace velto
