// The configuration reader: any text decodes or fails, and a decoded record survives being written and read
// again once its strings are valid UTF-8 (the first writing makes them so).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = velto::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const auto once = velto::DecodeConfig(velto::EncodeConfig(*config));
  FUZZ_CHECK(once.has_value());
  const auto twice = velto::DecodeConfig(velto::EncodeConfig(*once));
  FUZZ_CHECK(twice.has_value() && *twice == *once);
  return 0;
}
