#include "runner/run_log_file.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/log.hpp"

namespace velto {

namespace {

Status Lock(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return Fail(path + " is another agent's", Error::Kind::kBusy);
  return FailErrno("lock " + path, errno);
}

// The kept position's text: decimal digits, padded with blanks to a fixed width so that a rewrite in place
// never leaves a longer old text's tail.
constexpr std::size_t kPositionWidth = 24;

}  // namespace

Result<std::optional<RunLogRecord>> ParseRunLogRecord(std::string_view data) {
  RunLogRecord record;
  if (data.size() < sizeof record.header) return std::optional<RunLogRecord>();
  std::memcpy(&record.header, data.data(), sizeof record.header);
  if (record.header.size > RunLogFile::kMaxRecord - sizeof record.header) {
    return Fail("a record of " + std::to_string(record.header.size) + " bytes");
  }
  record.size = sizeof record.header + record.header.size;
  if (data.size() < record.size) return std::optional<RunLogRecord>();
  record.payload = data.substr(sizeof record.header, record.header.size);
  return std::optional<RunLogRecord>(record);
}

Result<RunLogFile> RunLogFile::Make(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return FailErrno("create " + path, errno);
  VELTO_TRY(Lock(fd.Get(), path));
  return RunLogFile(path, std::move(fd));
}

Result<RunLogFile> RunLogFile::Open(const std::string& path) {
  // Not blocking, so that a FIFO planted in its place can't hold the start up.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return FailErrno("open " + path, errno);
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) return FailErrno("stat " + path, errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return Fail(path + " is not a regular file of the agent's user");
  }
  VELTO_TRY(Lock(fd.Get(), path));
  return RunLogFile(path, std::move(fd));
}

Result<std::size_t> RunLogFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  for (;;) {
    const ssize_t got = ::pread(fd_.Get(), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return FailErrno("read " + path_, errno);
  }
}

std::uint64_t RunLogFile::Size() const {
  struct stat info{};
  return ::fstat(fd_.Get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::uint64_t RunLogFile::KeptPosition() const {
  const UniqueFd fd(::open(PositionPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  char text[kPositionWidth];
  const ssize_t got = fd ? ::read(fd.Get(), text, sizeof text) : -1;
  std::uint64_t position = 0;
  if (got <= 0 || std::from_chars(text, text + got, position).ec != std::errc()) return 0;
  return position;
}

void RunLogFile::KeepPosition(std::uint64_t position) {
  if (!positionFd_) {
    positionFd_ = UniqueFd(::open(PositionPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  char text[kPositionWidth];
  std::memset(text, ' ', sizeof text);
  std::to_chars(text, text + sizeof text, position);
  // Not synced: it serves a later process of the agent, not a later boot, whose keepers are gone anyway.
  if ((!positionFd_ || ::pwrite(positionFd_.Get(), text, sizeof text, 0) != sizeof text) && !failureLogged_) {
    failureLogged_ = true;
    VELTO_LOG("Run log: keep the position of {}: {}", path_, std::strerror(errno));
  }
}

void RunLogFile::GiveBack(std::uint64_t offset) {
  // The first block, the keeper's proof, stays.
  const std::uint64_t end = offset & ~std::uint64_t{4095};
  const off_t length = static_cast<off_t>(end > kRunLogProofBytes ? end - kRunLogProofBytes : 0);
  if (length > 0 &&
      ::fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kRunLogProofBytes, length) != 0 &&
      !failureLogged_) {
    failureLogged_ = true;
    VELTO_LOG("Run log: give back what the backend took of {}: {}", path_, std::strerror(errno));
  }
}

std::optional<pid_t> RunLogFile::Writer() const {
  struct flock writing{};
  writing.l_type = F_WRLCK;
  writing.l_whence = SEEK_SET;
  writing.l_len = 1;
  if (::fcntl(fd_.Get(), F_GETLK, &writing) != 0 || writing.l_type == F_UNLCK || writing.l_pid <= 0) {
    return std::nullopt;
  }
  return writing.l_pid;
}

void RunLogFile::Remove() {
  ::unlink(PositionPath().c_str());
  ::unlink(path_.c_str());
  positionFd_.Reset();
  fd_.Reset();
}

}  // namespace velto
