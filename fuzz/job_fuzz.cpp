// The job payload: a message decoded and read as a job.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/incoming_message.hpp"
#include "fuzz/fuzz_check.hpp"
#include "job/job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = velto::ParseIncomingMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  const auto job = velto::ExtractJob(message->Payload);
  FUZZ_CHECK(job || !job.error().text.empty());
  return 0;
}
