// The agent's command line: four string options, each written -name value, -name=value, or with two dashes.
// Parsing stops at the first argument that is not an option or after a lone "--"; the last of repeated
// options wins. Errors and the help request produce the texts that main writes to standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velto {

// Defaults that stand for an option that was not given; a value equal to one counts as absent.
inline constexpr std::string_view kRequired = "REQUIRED";
inline constexpr std::string_view kOptional = "OPTIONAL";

struct Options {
  std::string configPath = "./.config";
  std::string backendURL{kRequired};
  std::string apiToken{kRequired};
  std::string clientID{kOptional};
};

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  std::string message;  // for kHelp the usage text; for kError the error line followed by the usage text
};

// Parses args, the arguments after the program name; program is the invocation path shown in the usage.
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string_view> args);

std::string UsageText(std::string_view program);

}  // namespace velto
