#include "agent/agent_id.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <optional>

#include "base/file.hpp"

namespace velto {

namespace {

Result<std::array<std::uint8_t, 3>> RandomBytes3() {
  std::array<std::uint8_t, 3> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("cannot read from the cryptographic random source");
  }
  return bytes;
}

std::array<std::uint8_t, 3> Md5Prefix(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return {digest[0], digest[1], digest[2]};
}

Result<std::array<std::uint8_t, 3>> MachinePart() {
  if (auto uuid = ReadWholeFile("/sys/class/dmi/id/product_uuid"); uuid && !uuid->empty()) {
    return Md5Prefix(*uuid);
  }
  char hostname[HOST_NAME_MAX + 1] = {};
  if (::gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0] != '\0') return Md5Prefix(hostname);
  return RandomBytes3();
}

std::uint32_t ProcessNumber() {
  auto pid = static_cast<std::uint32_t>(::getpid());
  if (auto cpuset = ReadWholeFile("/proc/self/cpuset"); cpuset && cpuset->size() > 1) {
    pid ^= static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(cpuset->data()), static_cast<uInt>(cpuset->size())));
  }
  return pid;
}

}  // namespace

Result<AgentIdParts> ReadAgentIdParts() {
  auto machine = MachinePart();
  if (!machine) return std::unexpected(machine.error());
  auto counter = RandomBytes3();
  if (!counter) return std::unexpected(counter.error());
  AgentIdParts parts;
  parts.machine = *machine;
  parts.process = static_cast<std::uint16_t>(ProcessNumber());
  parts.counterStart = std::uint32_t{(*counter)[0]} << 16 | std::uint32_t{(*counter)[1]} << 8 | (*counter)[2];
  return parts;
}

std::string AgentIdGenerator::Generate(std::chrono::system_clock::time_point now) {
  const auto seconds = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::uint32_t count = counter_.fetch_add(1) + 1;
  const std::array<std::uint8_t, 12> bytes = {
      static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
      static_cast<std::uint8_t>(seconds >> 8),  static_cast<std::uint8_t>(seconds),
      parts_.machine[0],                        parts_.machine[1],
      parts_.machine[2],                        static_cast<std::uint8_t>(parts_.process >> 8),
      static_cast<std::uint8_t>(parts_.process), static_cast<std::uint8_t>(count >> 16),
      static_cast<std::uint8_t>(count >> 8),    static_cast<std::uint8_t>(count),
  };
  return AgentIdText(bytes);
}

std::string AgentIdText(const std::array<std::uint8_t, 12>& bytes) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string text;
  text.reserve(20);
  // 96 bits in groups of five from the top; the last group is the final bit and four zero bits.
  for (int bit = 0; bit < 100; bit += 5) {
    unsigned group = 0;
    for (int i = bit; i < bit + 5; ++i) {
      const unsigned b = i < 96 ? (bytes[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1u : 0u;
      group = group << 1 | b;
    }
    text += kAlphabet[group];
  }
  return text;
}

Result<std::string> GenerateAgentID() {
  static const Result<AgentIdParts> parts = ReadAgentIdParts();
  if (!parts) return std::unexpected(parts.error());
  static AgentIdGenerator generator(*parts);
  return generator.Generate(std::chrono::system_clock::now());
}

}  // namespace velto
