// The reference backend's multipart reader: the input's first line is the content type, the rest the body.
// Every part's data lies inside the body, and every file name reduces to one entry of a folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = std::min(text.find('\n'), text.size());
  const std::string_view body = text.substr(std::min(end + 1, text.size()));
  const auto boundary = velto::server::MultipartBoundary(text.substr(0, end));
  if (!boundary) return 0;
  const auto parts = velto::server::ParseMultipart(body, *boundary);
  if (!parts) return 0;
  for (const auto& part : *parts) {
    FUZZ_CHECK(part.data.data() >= body.data() && part.data.data() + part.data.size() <= body.data() + body.size());
    const std::string name = velto::server::SafeFileName(part.fileName);
    FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.size() <= 200);
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
               name.find('\0') == std::string::npos);
  }
  return 0;
}
