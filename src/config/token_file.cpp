/*
 * Reads a file up to a fixed bound, trims it, and refuses what is then empty or still spans lines.
 */
#include "config/token_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

namespace velto {

namespace {

// Far above any token, far below a file that is not one.
constexpr std::size_t kTokenFileMax = 16 << 10;

}  // namespace

Result<std::string> ReadTokenFile(const std::string& path) {
  // O_NOCTTY keeps a terminal named by path from becoming the process's controlling terminal.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return FailErrno("open " + path, errno);
  // The extra byte tells a full file from an oversized one: 16384 bytes pass, while 16385 fill the
  // buffer and are refused.
  std::string content(kTokenFileMax + 1, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so only a return of 0 marks the end of the file.
  while (got < content.size()) {
    const ssize_t n = ::read(fd.Get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno("read " + path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kTokenFileMax) return Fail(fmt::format("{} is larger than {} bytes: not a token", path, kTokenFileMax));
  content.resize(got);
  const std::string_view token = Trim(content);
  if (token.empty()) return Fail(path + " holds no token");
  if (token.find_first_of("\r\n") != std::string_view::npos) return Fail(path + " holds more than one line");
  return std::string(token);
}

}  // namespace velto
