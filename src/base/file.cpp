/*
 * Wraps POSIX file calls, with descriptors held by UniqueFd so that early returns close them.
 * ReplaceFile joins the parts: WriteAll fills a temporary file, a rename puts it in place, and
 * SyncFolder makes the rename last.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace velto {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno("open " + path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return FailErrno("read " + path, errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

Status WriteAll(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write " + name, errno);
    }
    // write may take only part of the content; the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view content, unsigned mode, Durability durability) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp fills in the X's in place, so temporary then holds the real name for the rename or
  // the unlink.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return FailErrno("open " + path, errno);
  auto status = WriteAll(fd.Get(), content, path);
  // mkostemp makes the file with mode 0600; fchmod sets the wanted mode whatever the umask. From
  // here on each step runs only if those before it succeeded, so the first error is the one
  // returned.
  if (status && ::fchmod(fd.Get(), mode) != 0) status = FailErrno("chmod " + path, errno);
  // Comes before the rename, or a power loss could leave the new name on a file without its
  // content.
  if (status && durability == Durability::kSynced && ::fsync(fd.Get()) != 0) {
    status = FailErrno("sync " + path, errno);
  }
  // Release gives up ownership first, so the descriptor isn't closed a second time on return.
  if (status && ::close(fd.Release()) != 0) status = FailErrno("close " + path, errno);
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) status = FailErrno("rename " + path, errno);
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  if (durability == Durability::kLater) return {};
  // The rename lives in the directory: until the directory reaches the disk, a power loss can undo it.
  const std::size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/" and "/etc/a" gives "/etc".
  return SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

Status SyncFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fdatasync(fd.Get()) != 0) return FailErrno("sync " + path, errno);
  return {};
}

Status SyncFolder(const std::string& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.Get()) != 0) return FailErrno("sync " + folder, errno);
  return {};
}

void Poke(int eventfd) {
  const std::uint64_t one = 1;
  // An eventfd takes writes of eight bytes, hence the 64-bit one.
  [[maybe_unused]] const ssize_t written = ::write(eventfd, &one, sizeof one);
}

}  // namespace velto
