#include "upload/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "net/http_post.hpp"

namespace velto {

namespace {

constexpr std::size_t kBoundaryBytes = 30;

Result<std::string> RandomBoundary() {
  auto boundary = RandomHex(kBoundaryBytes);
  if (!boundary) return Fail("multipart: the random source failed: " + boundary.error().text);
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

// The result file at path as it is now, examined through a descriptor that is closed again at once. Logs
// and fails as the build of a request does.
Result<FormFile> Examine(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    Error error = FailErrno("open " + path, errno).error();
    VELTO_LOG("Failed to open file [{}]: {}", path, error.text);
    return std::unexpected(error);
  }
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) {
    Error error = FailErrno("stat " + path, errno).error();
    VELTO_LOG("Failed to get stats for file [{}]: {}", path, error.text);
    return std::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    // A directory fails as reading it would; anything else that is not a file (a pipe, a device) has no
    // length to announce and may never end, so it fails too.
    Error error = S_ISDIR(info.st_mode) ? FailErrno("read " + path, EISDIR).error()
                                        : Error{fmt::format("read {}: not a regular file", path)};
    VELTO_LOG("Failed to copy file [{}]: {}", path, error.text);
    return std::unexpected(error);
  }
  return FormFile{path, static_cast<std::uint64_t>(info.st_size), {info.st_dev, info.st_ino}};
}

std::unexpected<Error> Changed(const std::string& path, const std::string& what) {
  return Fail(fmt::format("result file [{}] changed since the upload was built: {}", path, what));
}

}  // namespace

PostRequest UploadRequest::Post() const {
  return {url, contentType, ContentLength(), [this] { return std::make_unique<FormBodyReader>(*this); }};
}

std::uint64_t UploadRequest::ContentLength() const {
  std::uint64_t length = 0;
  for (const std::string& piece : framing) length += piece.size();
  for (const FormFile& file : files) length += file.size;
  return length;
}

Result<UploadRequest> NewFileUploadRequest(const std::string& uri, const std::map<std::string, std::string>& params,
                                           const std::vector<std::string>& results,
                                           std::optional<FileIdentity> withheld) {
  VELTO_TRY_ASSIGN(const std::string boundary, RandomBoundary());
  const std::string delimiter = "--" + boundary + "\r\n";

  UploadRequest request{uri, "multipart/form-data; boundary=" + boundary, {}, {}, withheld};
  std::string pending;  // framing that goes before the next file, or at the end
  for (const auto& [name, value] : params) {
    pending += (pending.empty() ? "" : "\r\n") + delimiter + "Content-Disposition: form-data; name=\"" +
               EscapeQuotes(name) + "\"\r\n\r\n" + value;
  }
  bool bodyStarted = !pending.empty();
  request.files.reserve(results.size());
  request.framing.reserve(results.size() + 1);
  for (const std::string& path : results) {
    VELTO_TRY_ASSIGN(FormFile file, Examine(path));
    if (file.identity == withheld) {
      VELTO_LOG("Leaving out file [{}]: it is the agent's configuration file", path);
      continue;
    }
    pending += (bodyStarted ? "\r\n" : "") + delimiter +
               "Content-Disposition: form-data; name=\"results\"; filename=\"" + EscapeQuotes(BaseName(path)) +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    bodyStarted = true;
    request.framing.push_back(std::exchange(pending, {}));
    request.files.push_back(std::move(file));
  }
  request.framing.push_back(pending + "\r\n--" + boundary + "--\r\n");

  if (auto usable = CheckPostURL(uri); !usable) {
    VELTO_LOG("Failed to create new request: {}", usable.error().text);
    return std::unexpected(usable.error());
  }
  return request;
}

Status ExamineFilesAgain(UploadRequest& request) {
  for (FormFile& file : request.files) {
    VELTO_TRY_ASSIGN(file, Examine(file.path));
    if (file.identity == request.withheld) {
      return Fail(
          fmt::format("result file [{}] is now the agent's configuration file, which is never sent", file.path));
    }
  }
  return {};
}

Result<std::size_t> FormBodyReader::Read(std::span<char> buffer) {
  for (;;) {
    if (!inFile_) {
      if (piece_ >= request_.framing.size()) return 0;
      const std::string& text = request_.framing[piece_];
      if (framingAt_ < text.size()) {
        const std::size_t count = std::min(buffer.size(), text.size() - framingAt_);
        std::memcpy(buffer.data(), text.data() + framingAt_, count);
        framingAt_ += count;
        return count;
      }
      if (piece_ == request_.files.size()) {
        ++piece_;
        return 0;
      }
      const FormFile& due = request_.files[piece_];
      // Not blocking: a pipe put in the file's place must not hold the send up.
      file_ = UniqueFd(::open(due.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!file_) return Changed(due.path, FailErrno("open " + due.path, errno).error().text);
      struct stat info{};
      if (::fstat(file_.Get(), &info) != 0) {
        return Changed(due.path, FailErrno("stat " + due.path, errno).error().text);
      }
      if (!S_ISREG(info.st_mode)) return Changed(due.path, "it is no longer a regular file");
      if (FileIdentity{info.st_dev, info.st_ino} != due.identity) return Changed(due.path, "it is another file now");
      if (static_cast<std::uint64_t>(info.st_size) != due.size) {
        return Changed(due.path, fmt::format("it holds {} bytes, not {}", info.st_size, due.size));
      }
      inFile_ = true;
      fileLeft_ = due.size;
    }
    const FormFile& file = request_.files[piece_];
    if (fileLeft_ == 0) {
      file_.Reset();
      inFile_ = false;
      framingAt_ = 0;
      ++piece_;
      continue;
    }
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), fileLeft_));
    const ssize_t got = ::read(file_.Get(), buffer.data(), room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FailErrno("read " + file.path, errno);
    if (got == 0) {
      return Changed(file.path, fmt::format("it ended after {} of its {} bytes", file.size - fileLeft_, file.size));
    }
    fileLeft_ -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

}  // namespace velto
