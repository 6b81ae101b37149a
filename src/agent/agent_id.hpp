// Agent identifiers: 12 bytes (creation second, machine, process, counter) written as 20 characters of
// lower-case base32hex, so that identifiers sort by their creation second when compared as text.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace velto {

// What one process puts in every identifier it makes, settled once.
struct AgentIdParts {
  std::array<std::uint8_t, 3> machine{};
  std::uint16_t process = 0;       // low 16 bits of the process number
  std::uint32_t counterStart = 0;  // 24 random bits
};

// Reads this machine's and this process's parts; fails when the system's random source fails.
Result<AgentIdParts> ReadAgentIdParts();

// Makes identifiers from fixed parts and a counter that is incremented before each one. Thread-safe.
class AgentIdGenerator {
 public:
  explicit AgentIdGenerator(const AgentIdParts& parts) : parts_(parts), counter_(parts.counterStart) {}
  std::string Generate(std::chrono::system_clock::time_point now);

 private:
  AgentIdParts parts_;
  std::atomic<std::uint32_t> counter_;
};

// The 20-character text of 12 identifier bytes.
std::string AgentIdText(const std::array<std::uint8_t, 12>& bytes);

// A new identifier made by the process-wide generator at the current time.
Result<std::string> GenerateAgentID();

}  // namespace velto
