#include "config/command_line.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace velto {
namespace {

constexpr char kUsage[] =
    "Usage of ./velto-agent:\n"
    "  -api-token string\n"
    "    \tQuorvia API token (default \"REQUIRED\")\n"
    "  -api-token-file string\n"
    "    \tfile holding the API token on one line, read in place of -api-token (no process listing shows it)\n"
    "  -backend-url string\n"
    "    \tVelto backend URL (default \"REQUIRED\")\n"
    "  -client-type string\n"
    "    \tVelto optional client type (default \"OPTIONAL\")\n"
    "  -config-path string\n"
    "    \tVelto configuration file (default \"./.config\")\n"
    "  -exit-when-idle duration\n"
    "    \tend with status 0 once no run has gone on for this long (such as 10m or 1h30m); off when not given\n"
    "  -hook-timeout duration\n"
    "    \thow long each hook of -hooks-dir may take before SIGKILL ends it (a pre-run hook's then refuses the run) "
    "(default \"5m0s\")\n"
    "  -hooks-dir string\n"
    "    \tfolder of the operator's executables pre-run (run before each job's program, which it may refuse) and "
    "post-run (run after each run's end, whatever ended it); none when not given\n"
    "  -job-user string\n"
    "    \trun every job as this user, away from the agent's files and processes (needs root, or CAP_SETUID, "
    "CAP_SETGID and CAP_KILL); the agent's own user when not given\n"
    "  -kill-grace duration\n"
    "    \thow long a killed or timed-out run's processes have after SIGTERM before SIGKILL (0s: SIGKILL at once) "
    "(default \"10s\")\n"
    "  -log-format string\n"
    "    \ttext for the log's lines as they are, or json for one object a line (time, level, message, run_id) "
    "(default \"text\")\n"
    "  -metrics-address string\n"
    "    \tHOST:PORT to serve /health and /metrics on over HTTP (HOST empty: 127.0.0.1); off when not given\n"
    "  -metrics-names string\n"
    "    \thost names, comma-separated, that requests to a loopback -metrics-address may give besides its address\n"
    "  -min-free-disk size\n"
    "    \trefuse a job while the run journal's file system has less free than this (such as 1G); a twentieth of "
    "that file system, 256M at most, when not given\n"
    "  -once\n"
    "    \ttake the first job alone, run it to its upload and end with status 0; a later job is refused\n"
    "  -once-wait duration\n"
    "    \twith -once: end with status 3 when no job came within this long; wait for ever when not given\n"
    "  -run-cpu-max cores\n"
    "    \tthe CPU time each run may take, in cores (such as 2 or 0.5), in its cgroup; no limit when not given\n"
    "  -run-memory-max size\n"
    "    \tthe memory (and swap) each run may take (such as 512M or 4G), in its cgroup; beyond it the kernel's "
    "out-of-memory killer ends a process of the run; no limit when not given\n"
    "  -run-tasks-max int\n"
    "    \thow many processes and threads each run may have at once, in its cgroup; no limit when not given\n"
    "  -runs-memory-max size\n"
    "    \tthe memory (and swap) all runs together may take (such as 4G), in the cgroup that holds theirs; no "
    "limit when not given\n"
    "  -scratch-dir string\n"
    "    \twhere each run gets a folder of its own as its TMPDIR, removed with the run; .scratch in the agent "
    "directory when not given\n"
    "  -version\n"
    "    \tprint the agent's name, version and build (commit, date, compiler), and end\n";

CommandLine Parse(const std::vector<std::string_view>& args) { return ParseCommandLine("./velto-agent", args); }

TEST(CommandLineTest, UsageTextIsExact) { EXPECT_EQ(UsageText("./velto-agent"), kUsage); }

TEST(CommandLineTest, AcceptedSyntax) {
  struct Case {
    std::vector<std::string_view> args;
    Options expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-backend-url", "ws://h"}, {"./.config", "ws://h", "REQUIRED", "OPTIONAL"}},
      {{"--backend-url=ws://h?a=b", "--api-token", "-t"}, {"./.config", "ws://h?a=b", "-t", "OPTIONAL"}},
      {{"-client-type="}, {"./.config", "REQUIRED", "REQUIRED", ""}},
      {{"-config-path", "a", "-config-path=b"}, {"b", "REQUIRED", "REQUIRED", "OPTIONAL"}},
      {{"-metrics-address", ":9100"}, {"./.config", "REQUIRED", "REQUIRED", "OPTIONAL", ":9100"}},
      {{"-metrics-names", "a,b", "-api-token-file=t"}, {"./.config", "REQUIRED", "REQUIRED", "OPTIONAL", "", "a,b", "t"}},
      {{"-api-token", "x", "stop", "-bogus"}, {"./.config", "REQUIRED", "x", "OPTIONAL"}},
      {{"-api-token", "x", "--", "-bogus"}, {"./.config", "REQUIRED", "x", "OPTIONAL"}},
      {{"-", "-bogus"}, {}},
      {{"-api-token", " spaced  \xFF value "}, {"./.config", "REQUIRED", " spaced  \xFF value ", "OPTIONAL"}},
  };
  for (const auto& row : cases) {
    const CommandLine result = Parse(row.args);
    ASSERT_EQ(result.outcome, CommandLine::Outcome::kRun) << result.message;
    EXPECT_EQ(result.options.configPath, row.expected.configPath);
    EXPECT_EQ(result.options.backendURL, row.expected.backendURL);
    EXPECT_EQ(result.options.apiToken, row.expected.apiToken);
    EXPECT_EQ(result.options.clientID, row.expected.clientID);
    EXPECT_EQ(result.options.metricsAddress, row.expected.metricsAddress);
    EXPECT_EQ(result.options.metricsNames, row.expected.metricsNames);
    EXPECT_EQ(result.options.apiTokenFile, row.expected.apiTokenFile);
  }
}

TEST(CommandLineTest, TheKillGraceIsADurationThatMayBeZero) {
  using namespace std::chrono_literals;
  const std::pair<std::vector<std::string_view>, std::chrono::nanoseconds> cases[] = {
      {{}, 10s}, {{"-kill-grace", "1m30s"}, 90s}, {{"-kill-grace=0s"}, 0s}, {{"-kill-grace", "0"}, 0s}};
  for (const auto& [args, grace] : cases) {
    const CommandLine result = Parse(args);
    ASSERT_EQ(result.outcome, CommandLine::Outcome::kRun) << result.message;
    EXPECT_EQ(result.options.killGrace, grace);
  }
}

TEST(CommandLineTest, TheOneJobAndIdleOptions) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string_view> args;
    bool once;
    std::chrono::nanoseconds onceWait, exitWhenIdle;
    std::string_view backendURL = kRequired;
  };
  const Case cases[] = {
      {{}, false, 0s, 0s},
      {{"-once"}, true, 0s, 0s},
      {{"--once", "-backend-url", "ws://h"}, true, 0s, 0s, "ws://h"},
      {{"-once", "ws://h"}, true, 0s, 0s},
      {{"-once=false"}, false, 0s, 0s},
      {{"-once=T", "-once-wait", "90s"}, true, 90s, 0s},
      {{"-once", "--once-wait=1.5h"}, true, 90min, 0s},
      {{"-exit-when-idle", "10m"}, false, 0s, 10min},
      {{"-exit-when-idle=300ms", "-exit-when-idle", "2h45m"}, false, 0s, 165min},
  };
  for (const auto& row : cases) {
    const CommandLine result = Parse(row.args);
    ASSERT_EQ(result.outcome, CommandLine::Outcome::kRun) << result.message;
    EXPECT_EQ(result.options.once, row.once) << row.args.size();
    EXPECT_EQ(result.options.onceWait, row.onceWait) << row.args.size();
    EXPECT_EQ(result.options.exitWhenIdle, row.exitWhenIdle) << row.args.size();
    EXPECT_EQ(result.options.backendURL, row.backendURL) << row.args.size();
  }
}

TEST(CommandLineTest, BoolValuesAreTheUsualWords) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolValue(word), true) << word;
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolValue(word), false) << word;
  for (std::string_view word : {"", "yes", "tRUE", " true", "2"}) EXPECT_EQ(ParseBoolValue(word), std::nullopt) << word;
}

TEST(CommandLineTest, HideApiTokensLeavesStarsWhereEveryTokenStood) {
  // Writable argument memory, laid out as the kernel lays out a process's arguments.
  std::string memory("-api-token\0first-secret\0--api-token=second\0-backend-url\0ws://h\0-api-token\0ab\0", 77);
  std::vector<char*> args;
  for (std::size_t at = 0; at < memory.size(); at += std::strlen(memory.data() + at) + 1) {
    args.push_back(memory.data() + at);
  }
  const std::vector<std::string_view> views(args.begin(), args.end());
  const CommandLine parsed = ParseCommandLine("./velto-agent", views);
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::kRun);
  EXPECT_EQ(parsed.options.apiToken, "ab");
  EXPECT_EQ(parsed.apiTokens.size(), 3u);

  HideApiTokens(args, parsed);
  const std::string tenNuls(10, '\0'), fourNuls(4, '\0');
  EXPECT_EQ(memory, "-api-token" + std::string(1, '\0') + "***" + tenNuls + "--api-token=***" + fourNuls +
                        std::string("-backend-url\0ws://h\0-api-token\0**\0", 34));
  EXPECT_EQ(parsed.options.apiToken, "ab") << "the options keep their copy";
}

TEST(CommandLineTest, ErrorsNameTheProblemThenShowUsage) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-api-token"}, "flag needs an argument: -api-token"},
      {{"-api-token", "x", "--config-path"}, "flag needs an argument: -config-path"},
      {{"---api-token"}, "bad flag syntax: ---api-token"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-kill-grace", "10"}, "invalid value \"10\" for flag -kill-grace: parse error"},
      {{"-kill-grace=-1s"}, "invalid value \"-1s\" for flag -kill-grace: parse error"},
      {{"-once=yes"}, "invalid boolean value \"yes\" for -once: parse error"},
      {{"-once", "-once-wait"}, "flag needs an argument: -once-wait"},
      {{"-once", "-once-wait", "5"}, "invalid value \"5\" for flag -once-wait: parse error"},
      {{"-exit-when-idle=-1m"}, "invalid value \"-1m\" for flag -exit-when-idle: parse error"},
      {{"-exit-when-idle", "0s"}, "invalid value \"0s\" for flag -exit-when-idle: the duration must be above zero"},
      {{"-once-wait", "1m"}, "flag -once-wait needs -once"},
      {{"-once=false", "-once-wait", "1m"}, "flag -once-wait needs -once"},
      {{"-once", "-exit-when-idle", "1m"},
       "flags -once and -exit-when-idle can't go together: -once-wait bounds the wait for the one job"},
      {{"-api-token-file", "t", "-api-token", "x"}, "-api-token and -api-token-file exclude each other"},
      {{"-log-format", "JSON"}, "invalid value \"JSON\" for flag -log-format: text or json"},
      {{"-log-format="}, "invalid value \"\" for flag -log-format: text or json"},
      {{"-run-memory-max", "64MB"},
       "invalid value \"64MB\" for flag -run-memory-max: a size above zero, such as 512M or 4G"},
      {{"-runs-memory-max=0"}, "invalid value \"0\" for flag -runs-memory-max: a size above zero, such as 512M or 4G"},
      {{"-run-tasks-max", "1.5"}, "invalid value \"1.5\" for flag -run-tasks-max: a whole number above zero"},
      {{"-run-cpu-max", "-1"}, "invalid value \"-1\" for flag -run-cpu-max: a number of cores, such as 2 or 0.5"},
  };
  for (const auto& [args, line] : cases) {
    const CommandLine result = Parse(args);
    EXPECT_EQ(result.outcome, CommandLine::Outcome::kError) << line;
    EXPECT_EQ(result.message, line + "\n" + kUsage);
  }
}

TEST(CommandLineTest, TheLogFormatIsTextUnlessJsonIsAsked) {
  EXPECT_EQ(Parse({}).options.logFormat, kLogText);
  EXPECT_EQ(Parse({"-log-format", "json"}).options.logFormat, kLogJson);
  EXPECT_EQ(Parse({"--log-format=json", "-log-format=text"}).options.logFormat, kLogText);
}

TEST(CommandLineTest, RunLimitsAreTakenWithTheirUnits) {
  const CommandLine parsed =
      Parse({"-run-memory-max", "64M", "-runs-memory-max=4G", "-run-tasks-max", "200", "--run-cpu-max", "0.5"});
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::kRun) << parsed.message;
  EXPECT_EQ(parsed.options.runMemoryMax, std::uint64_t{64} << 20);
  EXPECT_EQ(parsed.options.runsMemoryMax, std::uint64_t{4} << 30);
  EXPECT_EQ(parsed.options.runTasksMax, 200u);
  EXPECT_EQ(parsed.options.runCpuMax, 0.5);
  const CommandLine none = Parse({});
  EXPECT_FALSE(none.options.runMemoryMax || none.options.runsMemoryMax || none.options.runTasksMax ||
               none.options.runCpuMax);
}

TEST(CommandLineTest, VersionIsAskedForWithoutAValue) {
  EXPECT_EQ(Parse({"-api-token", "x", "--version", "-bogus"}).outcome, CommandLine::Outcome::kVersion);
  const CommandLine withValue = Parse({"-version=1"});
  EXPECT_EQ(withValue.outcome, CommandLine::Outcome::kError);
  EXPECT_TRUE(withValue.message.starts_with("flag provided but not defined: -version\nUsage of "));
}

TEST(CommandLineTest, HelpShowsUsageAlone) {
  for (std::string_view help : {"-h", "--h", "-help", "--help", "-help=1"}) {
    const CommandLine result = Parse({"-api-token", "x", help, "-bogus"});
    EXPECT_EQ(result.outcome, CommandLine::Outcome::kHelp) << help;
    EXPECT_EQ(result.message, kUsage);
  }
}

}  // namespace
}  // namespace velto
