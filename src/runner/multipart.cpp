#include "runner/multipart.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "backend/url.hpp"

namespace velto {

namespace {

constexpr std::size_t kBoundaryBytes = 30;

Result<std::string> RandomBoundary() {
  unsigned char bytes[kBoundaryBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("multipart: the random source failed");
  std::string boundary;
  boundary.reserve(2 * kBoundaryBytes);
  for (const unsigned char byte : bytes) boundary += fmt::format("{:02x}", byte);
  return boundary;
}

// Backslashes doubled and double quotes escaped, as names between quotes in a part header need.
std::string EscapeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The last element of path: trailing slashes dropped, "." for an empty path, "/" for slashes only.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct OpenResult {
  std::string path;
  UniqueFd fd;
  std::string header;  // the part's delimiter and header lines
  std::size_t size = 0;
};

// Appends the whole content of fd. The expected bytes are read straight into the body's reserved storage;
// a file that grew since it was examined has the rest appended, one that shrank is copied as it is now.
Status CopyInto(std::string& body, int fd, std::size_t expected, const std::string& path) {
  const std::size_t start = body.size();
  body.resize(start + expected);
  std::size_t filled = 0;
  char more[64 * 1024];
  for (;;) {
    const bool inPlace = filled < expected;
    const ssize_t got = inPlace ? ::read(fd, body.data() + start + filled, expected - filled)
                                : ::read(fd, more, sizeof more);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      body.resize(start + filled);
      return FailErrno("read " + path, errno);
    }
    if (got == 0) break;
    if (!inPlace) body.append(more, static_cast<std::size_t>(got));
    filled += static_cast<std::size_t>(got);
  }
  body.resize(start + filled);
  return {};
}

}  // namespace

Status CheckUploadURL(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme \"{}\" in {}", parsed->scheme, url));
  }
  if (parsed->host.empty()) return Fail("no host in request URL " + url);
  return {};
}

Result<UploadRequest> NewFileUploadRequest(const std::string& uri, const std::map<std::string, std::string>& params,
                                           const std::vector<std::string>& results) {
  auto boundary = RandomBoundary();
  if (!boundary) return std::unexpected(boundary.error());
  const std::string delimiter = "--" + *boundary + "\r\n";

  std::string fields;
  for (const auto& [name, value] : params) {
    fields += (fields.empty() ? "" : "\r\n") + delimiter + "Content-Disposition: form-data; name=\"" +
              EscapeQuotes(name) + "\"\r\n\r\n" + value;
  }

  std::vector<OpenResult> files;
  files.reserve(results.size());
  for (const std::string& path : results) {
    OpenResult file{path, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
    if (!file.fd) {
      Error error = FailErrno("open " + path, errno).error();
      VELTO_LOG("Failed to open file [{}]: {}", path, error.text);
      return std::unexpected(error);
    }
    struct stat info{};
    if (::fstat(file.fd.Get(), &info) != 0) {
      Error error = FailErrno("stat " + path, errno).error();
      VELTO_LOG("Failed to get stats for file [{}]: {}", path, error.text);
      return std::unexpected(error);
    }
    file.size = S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
    file.header = delimiter + "Content-Disposition: form-data; name=\"results\"; filename=\"" +
                  EscapeQuotes(BaseName(path)) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    files.push_back(std::move(file));
  }

  const std::string closing = "\r\n--" + *boundary + "--\r\n";
  std::size_t total = fields.size() + closing.size();
  for (const OpenResult& file : files) total += 2 + file.header.size() + file.size;

  UploadRequest request{uri, "multipart/form-data; boundary=" + *boundary, {}};
  request.body.reserve(total);
  request.body += fields;
  for (const OpenResult& file : files) {
    if (!request.body.empty()) request.body += "\r\n";
    request.body += file.header;
    if (auto copied = CopyInto(request.body, file.fd.Get(), file.size, file.path); !copied) {
      VELTO_LOG("Failed to copy file [{}]: {}", file.path, copied.error().text);
      return std::unexpected(copied.error());
    }
  }
  request.body += closing;

  if (auto usable = CheckUploadURL(uri); !usable) {
    VELTO_LOG("Failed to create new request: {}", usable.error().text);
    return std::unexpected(usable.error());
  }
  return request;
}

}  // namespace velto
