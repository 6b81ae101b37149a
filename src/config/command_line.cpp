#include "config/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace velto {

namespace {

struct OptionSpec {
  std::string_view name;
  std::string Options::*variable;
  std::string_view help;
  std::string_view defaultValue;
};

// In alphabetical order, as the usage text lists them; an empty default is not shown.
const OptionSpec kOptionSpecs[] = {
    {"api-token", &Options::apiToken, "Quorvia API token", kRequired},
    {"api-token-file", &Options::apiTokenFile,
     "file holding the API token on one line, read in place of -api-token (no process listing shows it)", ""},
    {"backend-url", &Options::backendURL, "Velto backend URL", kRequired},
    {"client-type", &Options::clientID, "Velto optional client type", kOptional},
    {"config-path", &Options::configPath, "Velto configuration file", "./.config"},
    {"metrics-address", &Options::metricsAddress,
     "HOST:PORT to serve /health and /metrics on over HTTP (HOST empty: 127.0.0.1); off when not given", ""},
    {"metrics-names", &Options::metricsNames,
     "host names, comma-separated, that requests may give for -metrics-address besides its address", ""},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

std::string UsageText(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec& spec : kOptionSpecs) {
    text += fmt::format("  -{} string\n    \t{}", spec.name, spec.help);
    text += spec.defaultValue.empty() ? "\n" : fmt::format(" (default \"{}\")\n", spec.defaultValue);
  }
  return text + "  -version\n    \tprint the agent's name and version, and end\n";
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
    if (!hasValue) {
      if (next == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      where = {next, 0};
      value = args[next++];
    }
    result.options.*spec->variable = std::string(value);
    if (spec->variable == &Options::apiToken) result.apiTokens.push_back(where);
  }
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
