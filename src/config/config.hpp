// Config is the agent's settings record and its JSON file. Start-up reads the file once and writes it on a
// first run or when options change a stored value; nothing else writes it. The record in memory is owned by
// the agent core, which guards the two fields that change after start-up (Enabled, ClientID).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace velto {

struct Config {
  std::string AgentID;
  std::string BackendURL;
  std::string APIToken;
  std::string ClientID;
  std::int64_t DefaultTimeout = 0;  // job timeout in minutes
  bool Enabled = false;
  bool operator==(const Config&) const = default;
};

// The file's text: one member a line, indented by two blanks, no line feed after the closing brace.
std::string EncodeConfig(const Config& config);

// Decodes a whole file. Keys match exactly, else without regard to case; the later of two wins; null leaves
// a field as it is. Any wrongly typed value fails the whole decoding.
Result<Config> DecodeConfig(std::string_view text);

// Reads and decodes the file at path; the error names the failing step.
Result<Config> GetConfig(const std::string& path);

// Writes the record to path through a temporary file in the same directory that is renamed into place, so a
// crash or a full disk never leaves a half-written file. The file ends with mode 0600 because it holds the
// API token.
Status SaveConfig(const Config& config, const std::string& path);

}  // namespace velto
