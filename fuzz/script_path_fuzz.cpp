// The script-path splitter: words or an error, never both.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "runner/script_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto command = velto::ParseScriptPath(text);
  if (!command) {
    FUZZ_CHECK(!command.error().text.empty());
    return 0;
  }
  // Quotes and escapes only ever remove characters.
  std::size_t length = command->command.size();
  for (const auto& argument : command->args) length += argument.size();
  FUZZ_CHECK(length <= size);
  return 0;
}
