// The backend's messages: the envelope's decoding, the command table and the job log line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/incoming_message.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = velto::ParseIncomingMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) {
    FUZZ_CHECK(!message.error().text.empty());
    return 0;
  }
  if (const auto action = velto::ExtractMessage(*message)) {
    FUZZ_CHECK(!velto::ActionText(action->action).empty());
  }
  const std::string line = velto::DescribeIncomingMessage(*message, 1 << 16);
  FUZZ_CHECK(line.starts_with("&{Command:"));
  return 0;
}
