// The reference backend's multipart reader: the input's first line is the content type, the rest the body.
// The body read whole and read in pieces (their sizes taken from its own bytes) gives the same parts or the
// same error, no piece handed on is empty, and every file name reduces to one entry of a folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/multipart.hpp"

namespace {

// What a reader handed on, as one text: each part's start, data and end marked.
class Record final : public velto::server::PartHandler {
 public:
  velto::Status PartBegins(const velto::server::FormPart& part) override {
    const std::string name = velto::server::SafeFileName(part.fileName);
    FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.size() <= 200);
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
               name.find('\0') == std::string::npos);
    text += "<" + part.name + "|" + part.fileName + "|" + (part.isFile ? "f" : "t") + ">";
    return {};
  }
  velto::Status PartData(std::string_view data) override {
    FUZZ_CHECK(!data.empty());
    text.append(data);
    return {};
  }
  velto::Status PartEnds() override {
    text += "</>";
    return {};
  }
  std::string text;
};

// The record of body read in pieces of the given sizes, over and over; an error's text at its end.
std::string Read(std::string_view body, std::string_view boundary, const std::vector<std::size_t>& sizes) {
  Record record;
  velto::server::MultipartReader reader(boundary, record);
  velto::Status status;
  for (std::size_t at = 0, n = 0; status && at < body.size(); ++n) {
    const std::size_t size = sizes.empty() ? body.size() : sizes[n % sizes.size()];
    status = reader.Feed(body.substr(at, size));
    at += size;
  }
  if (status) status = reader.Finish();
  return record.text + (status ? "" : "!" + status.error().text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = std::min(text.find('\n'), text.size());
  const std::string_view body = text.substr(std::min(end + 1, text.size()));
  const auto boundary = velto::server::MultipartBoundary(text.substr(0, end));
  if (!boundary) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 8); ++i) {
    sizes.push_back(1 + static_cast<unsigned char>(body[i]) % 17);
  }
  FUZZ_CHECK(Read(body, *boundary, {}) == Read(body, *boundary, sizes));
  return 0;
}
