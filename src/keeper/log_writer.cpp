#include "keeper/log_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keeper/disk_margin.hpp"

namespace velto {

namespace {

constexpr int kRetryMs = 100;
// How long a run that has ended tries to write its last records to a disk that refuses them.
constexpr std::int64_t kFinishingFailureNs = 60'000'000'000;
constexpr char kLogSuffix[] = ".log";

}  // namespace

std::int64_t WallNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool LogWriter::Open(const char* path, std::uint64_t budget, Waiter waiter) {
  budget_ = budget;
  waiter_ = waiter;
  const char* slash = std::strrchr(path, '/');
  const std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
  if (length + 2 > sizeof folder_) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(folder_, slash == nullptr ? "." : path, slash == nullptr ? 1 : length);
  fd_ = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return false;
  // The log's first byte locked while the keeper lives (the kernel lets go of it at its end, and no child
  // inherits it): how an agent tells which process writes the log, whatever the log holds. A file system
  // without such locks leaves the agent the proof in the log alone.
  struct flock writing{};
  writing.l_type = F_WRLCK;
  writing.l_whence = SEEK_SET;
  writing.l_len = 1;
  ::fcntl(fd_, F_SETLK, &writing);
  return true;
}

void LogWriter::Append(RunLogKind kind, std::int64_t timeNs, const void* data, std::size_t size) {
  RunLogHeader header;
  header.size = static_cast<std::uint32_t>(size);
  header.kind = kind;
  header.timeNs = timeNs;
  if (used_ + sizeof header + size > kBlockBytes) Flush();
  if (sizeof header + size > kBlockBytes) {
    // A long line's piece goes straight from the splitter's buffer.
    AwaitRoom(sizeof header + size);
    if (removed_ && !finishing_) return;
    Write(&header, sizeof header);
    Write(data, size);
    return;
  }
  std::memcpy(block_ + used_, &header, sizeof header);
  if (size > 0) std::memcpy(block_ + used_ + sizeof header, data, size);
  used_ += sizeof header + size;
}

void LogWriter::Flush() {
  if (used_ == 0) return;
  AwaitRoom(used_);
  if (!removed_ || finishing_) Write(block_, used_);
  used_ = 0;
}

bool LogWriter::LooksRemoved() {
  struct stat info{};
  if (!removed_ && ::fstat(fd_, &info) == 0 && info.st_nlink == 0) removed_ = true;
  return removed_;
}

void LogWriter::Write(const void* data, std::size_t size, Failure failure) {
  const char* at = static_cast<const char*>(data);
  int failed = 0;
  std::int64_t failedSince = 0;
  while (size > 0) {
    const ssize_t wrote = ::write(fd_, at, size);
    if (wrote > 0) {
      at += wrote;
      size -= static_cast<std::size_t>(wrote);
      sinceCheck_ += static_cast<std::uint64_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (failed == 0) failedSince = WallNanoseconds();
    failed = wrote < 0 ? errno : EIO;
    if (finishing_ && WallNanoseconds() - failedSince > kFinishingFailureNs) return;
    waiter_(kRetryMs);
  }
  if (failed != 0 && failure == Failure::kTold) {
    char text[200];
    std::snprintf(text, sizeof text, "the run's log could not be written for %lld s (%s); the job waited meanwhile",
                  static_cast<long long>((WallNanoseconds() - failedSince) / 1'000'000'000), std::strerror(failed));
    Notice(text);
  }
}

void LogWriter::AwaitRoom(std::size_t size) {
  // A run that has ended waits for nobody; a log without a name takes nothing more.
  if (finishing_ || LooksRemoved()) return;
  // The logs are summed every so often rather than at every block: a run may pass its share by that much.
  const std::uint64_t checkEvery = std::min<std::uint64_t>(std::uint64_t{1} << 20, budget_ / 16);
  if (sinceCheck_ < checkEvery || !Full(size)) return;
  char text[sizeof why_ + 64];
  std::snprintf(text, sizeof text, "run logs are full: %s; the job's output waits meanwhile", why_);
  Notice(text);
  do {
    waiter_(kRetryMs);
  } while (!finishing_ && !LooksRemoved() && Full(size));
  sinceCheck_ = 0;
}

bool LogWriter::Full(std::size_t size) {
  struct statvfs disk{};
  if (::fstatvfs(fd_, &disk) == 0) {
    const std::uint64_t total = std::uint64_t{disk.f_blocks} * disk.f_frsize;
    const std::uint64_t free = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    const std::uint64_t margin = DiskMargin(total);
    if (free < margin + size) {
      std::snprintf(why_, sizeof why_, "the file system keeps less than its margin of %llu bytes free",
                    static_cast<unsigned long long>(margin));
      return true;
    }
  }
  std::uint64_t taken = size;
  if (DIR* folder = ::opendir(folder_)) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::size_t length = std::strlen(entry->d_name);
      struct stat info{};
      if (length > sizeof kLogSuffix - 1 && std::strcmp(entry->d_name + length - (sizeof kLogSuffix - 1), kLogSuffix) == 0 &&
          ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        taken += std::uint64_t(info.st_blocks) * 512;
      }
    }
    ::closedir(folder);
  }
  if (taken <= budget_) return false;
  std::snprintf(why_, sizeof why_, "their budget of %llu bytes is reached", static_cast<unsigned long long>(budget_));
  return true;
}

void LogWriter::Notice(const char* text) {
  RunLogHeader header;
  header.size = static_cast<std::uint32_t>(std::strlen(text));
  header.kind = RunLogKind::kNotice;
  header.timeNs = WallNanoseconds();
  // Short, and written past the budget; a record is written whole, or the log would lose its frame.
  Write(&header, sizeof header, Failure::kSilent);
  Write(text, header.size, Failure::kSilent);
}

}  // namespace velto
