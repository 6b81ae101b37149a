#include "backend/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "base/test_setting.hpp"

namespace velto {

namespace {

// Records gather in memory up to this much before they are written: one write for many short lines.
constexpr std::size_t kWriteBlock = 64 << 10;
// What one read back takes from the file.
constexpr std::size_t kReadBlock = 256 << 10;
// How much that was read back is given back to the file system at a time, at most: a quarter of the budget,
// so that a spool at its budget takes output again soon after it is read.
constexpr std::uint64_t kFreeEvery = 16 << 20;
// The free space that the spool leaves its file system: a twentieth of it, at most this much.
constexpr std::uint64_t kMarginCap = 256 << 20;
// How soon a spool that failed is tried again, once it is empty: often enough to be of use after an operator
// fixed the directory, rarely enough that its log line can't flood the log.
constexpr auto kRetryAfter = std::chrono::minutes(1);

constexpr char kWaiting[] = "; run output waits for the backend meanwhile";

}  // namespace

SpoolSettings ProductSpool(std::string path) {
  SpoolSettings settings{std::move(path)};
  if (const auto budget = TestSetting("VELTO_TEST_SPOOL_BUDGET")) settings.budget = static_cast<std::uint64_t>(*budget);
  return settings;
}

Spool::Spool(SpoolSettings settings) : settings_(std::move(settings)) {
  if (settings_.path.empty()) return;
  if (::unlink(settings_.path.c_str()) == 0) {
    VELTO_LOG("Removed the spool [{}] that an earlier process left", settings_.path);
  } else if (errno != ENOENT) {
    VELTO_LOG("Spool [{}]: can't remove what an earlier process left: {}", settings_.path, std::strerror(errno));
  }
}

Spool::~Spool() { Reset(); }

bool Spool::Append(std::string_view text) {
  if (settings_.path.empty()) return false;
  if (refusal_ == Refusal::kBroken) {
    if (records_ > 0 || std::chrono::steady_clock::now() < retryAt_) return false;
    refusal_ = Refusal::kNone;
  }
  const std::uint64_t size = text.size() + 1;
  if (DiskBytes() + size > settings_.budget) {
    Refuse(Refusal::kFull, fmt::format("its budget of {} bytes is reached", settings_.budget));
    return false;
  }
  if (pending_.size() + size > kWriteBlock && !pending_.empty() && !Flush()) return false;
  if (refusal_ == Refusal::kFull) refusal_ = Refusal::kNone;
  pending_.append(text);
  pending_.push_back('\n');
  ++records_;
  heldBytes_ += size;
  return true;
}

bool Spool::Flush() {
  if (!fd_) {
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    fd_.Reset(::open(settings_.path.c_str(), flags, 0600));
    // A file that appeared since the start is no record of this process's.
    if (!fd_ && errno == EEXIST && ::unlink(settings_.path.c_str()) == 0) {
      fd_.Reset(::open(settings_.path.c_str(), flags, 0600));
    }
    if (!fd_) {
      Refuse(Refusal::kBroken, fmt::format("can't write it: open: {}", std::strerror(errno)));
      return false;
    }
  }
  struct stat status {};
  if (::fstat(fd_.Get(), &status) == 0 && status.st_nlink == 0) {
    Refuse(Refusal::kBroken, "it was removed; what it held is still sent from the open file");
    return false;
  }
  if (OverMargin()) return false;
  std::size_t written = 0;
  while (written < pending_.size()) {
    const ssize_t n = ::pwrite(fd_.Get(), pending_.data() + written, pending_.size() - written,
                               static_cast<off_t>(fileEnd_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // A record cut short would be read back as a record.
      static_cast<void>(::ftruncate(fd_.Get(), static_cast<off_t>(fileEnd_)));
      Refuse(Refusal::kBroken, fmt::format("can't write it: write: {}", std::strerror(error)));
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  fileEnd_ += written;
  pending_.clear();
  return true;
}

bool Spool::OverMargin() {
  struct statvfs space {};
  if (::fstatvfs(fd_.Get(), &space) != 0) return false;
  const std::uint64_t total = std::uint64_t{space.f_blocks} * space.f_frsize;
  const std::uint64_t free = std::uint64_t{space.f_bavail} * space.f_frsize;
  const std::uint64_t margin = std::min(total / 20, kMarginCap);
  if (free >= margin + pending_.size()) return false;
  Refuse(Refusal::kFull, fmt::format("its file system keeps its last {} bytes free", margin));
  return true;
}

void Spool::Refuse(Refusal why, const std::string& reason) {
  if (why == Refusal::kBroken) retryAt_ = std::chrono::steady_clock::now() + kRetryAfter;
  if (refusal_ == why) return;
  refusal_ = why;
  if (why == Refusal::kFull) {
    // A spool near its budget goes in and out of it as it is read back: said once a minute at most.
    const auto now = std::chrono::steady_clock::now();
    if (now < fullSaidUntil_) return;
    fullSaidUntil_ = now + kRetryAfter;
    VELTO_LOG("Spool [{}] is full: {}{}", settings_.path, reason, kWaiting);
  } else {
    VELTO_LOG("Spool [{}]: {}{}", settings_.path, reason, kWaiting);
  }
}

Result<std::string> Spool::TakeOldest() {
  for (;;) {
    if (const std::size_t end = readBuffer_.find('\n', readPos_); end != std::string::npos) {
      std::string record = readBuffer_.substr(readPos_, end - readPos_);
      readPos_ = end + 1;
      heldBytes_ -= record.size() + 1;
      if (--records_ == 0) Reset();
      return record;
    }
    readBuffer_.erase(0, std::exchange(readPos_, 0));
    if (readOffset_ < fileEnd_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, fileEnd_ - readOffset_));
      const std::size_t had = readBuffer_.size();
      readBuffer_.resize(had + want);
      ssize_t n = 0;
      do {
        n = ::pread(fd_.Get(), readBuffer_.data() + had, want, static_cast<off_t>(readOffset_));
      } while (n < 0 && errno == EINTR);
      readBuffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) {
        const std::string reason = n < 0 ? std::strerror(errno) : "the file is shorter than what was written to it";
        const std::uint64_t lost = records_;
        records_ = 0;
        Reset();
        Refuse(Refusal::kBroken, fmt::format("can't read it back: {}; {} events of run output in it are lost", reason, lost));
        return Fail(fmt::format("spool: can't read back {}: {}", settings_.path, reason));
      }
      readOffset_ += static_cast<std::uint64_t>(n);
      // What was read back is given back to the file system now and then, where it can take a hole.
      if (readOffset_ - freedEnd_ >= std::min(kFreeEvery, settings_.budget / 4) &&
          ::fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(freedEnd_),
                      static_cast<off_t>(readOffset_ - freedEnd_)) == 0) {
        freedEnd_ = readOffset_;
      }
      continue;
    }
    // The file is read to its end; the rest is in memory. The next flush still writes at the file's end.
    if (pending_.empty()) return Fail("spool: no record is left though some were counted");
    readBuffer_ += pending_;
    pending_.clear();
  }
}

void Spool::Reset() {
  if (fd_) {
    struct stat status {};
    // Unless it was removed already, by then maybe replaced by a file of someone else's.
    if (::fstat(fd_.Get(), &status) == 0 && status.st_nlink > 0) ::unlink(settings_.path.c_str());
    fd_.Reset();
  }
  fileEnd_ = readOffset_ = freedEnd_ = 0;
  std::string().swap(pending_);
  std::string().swap(readBuffer_);
  readPos_ = 0;
  heldBytes_ = 0;
  if (refusal_ == Refusal::kFull) refusal_ = Refusal::kNone;
}

}  // namespace velto
