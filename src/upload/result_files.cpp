#include "upload/result_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/start_time.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"

namespace velto {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The most modification times of ignored entries held at once (512 KiB): a count beyond them has the
// directory read again for each further round of them.
constexpr std::size_t kTimesARound = std::size_t{1} << 16;

constexpr std::string_view kNamesLead = "Got following files: [";
constexpr std::string_view kNamesSeparator = ", ";
// As much of the joined names as the log's entry shows, and one byte more so that it is cut where the
// whole would be.
constexpr std::size_t kNamesShown = log::kEntryBytes + 1 - kNamesLead.size();

struct DirEntry {
  std::string name;
  TimePoint modified;
};

TimePoint TimeOf(const DirEntry& entry) { return entry.modified; }
TimePoint TimeOf(TimePoint time) { return time; }

// The heaps' order: the newest first, so that a heap of the newest has its oldest on top.
template <typename T>
bool NewerFirst(const T& a, const T& b) {
  return TimeOf(a) > TimeOf(b);
}

TimePoint ModificationTime(const struct stat& info) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Hands take every entry but "." and "..", as the directory yields them, each described by itself (a link by
// the link), and keeps none. An entry that vanishes between the listing and its description is left out.
Status EachEntry(const std::string& path, const std::function<void(std::string_view, TimePoint)>& take) {
  const UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return FailErrno("open " + path, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return FailErrno("readdirent " + path, errno);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return FailErrno("lstat " + path + "/" + std::string(name), errno);
    }
    take(name, ModificationTime(info));
  }
}

// The newest of the values offered, at most most of them.
template <typename T>
class Newest {
 public:
  explicit Newest(std::uint64_t most) : most_(most) {}
  // make() gives the value, made only when it is kept.
  template <typename Make>
  void Offer(TimePoint modified, const Make& make) {
    if (heap_.size() < most_) {
      heap_.push_back(make());
      std::push_heap(heap_.begin(), heap_.end(), NewerFirst<T>);
    } else if (!heap_.empty() && modified > TimeOf(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), NewerFirst<T>);
      heap_.back() = make();
      std::push_heap(heap_.begin(), heap_.end(), NewerFirst<T>);
    }
  }
  std::vector<T> NewestFirst() && {
    std::sort_heap(heap_.begin(), heap_.end(), NewerFirst<T>);
    return std::move(heap_);
  }

 private:
  std::uint64_t most_;
  std::vector<T> heap_;
};

// The newest of the entries offered whose names, joined, fill what the log's entry shows (all of them when
// they don't), and the length of every name offered, joined.
class NamesHead {
 public:
  void Offer(std::string_view name, TimePoint modified) {
    allBytes_ += (offered_++ == 0 ? 0 : kNamesSeparator.size()) + name.size();
    if (keptBytes_ >= kNamesShown && modified <= heap_.front().modified) return;
    keptBytes_ += (heap_.empty() ? 0 : kNamesSeparator.size()) + name.size();
    heap_.push_back({std::string(name), modified});
    std::push_heap(heap_.begin(), heap_.end(), NewerFirst<DirEntry>);
    // The oldest goes while the others fill the entry without it.
    while (heap_.size() > 1 && keptBytes_ - heap_.front().name.size() - kNamesSeparator.size() >= kNamesShown) {
      keptBytes_ -= heap_.front().name.size() + kNamesSeparator.size();
      std::pop_heap(heap_.begin(), heap_.end(), NewerFirst<DirEntry>);
      heap_.pop_back();
    }
  }
  std::uint64_t Offered() const { return offered_; }
  std::size_t AllBytes() const { return allBytes_; }
  std::vector<DirEntry> NewestFirst() && {
    std::sort_heap(heap_.begin(), heap_.end(), NewerFirst<DirEntry>);
    return std::move(heap_);
  }

 private:
  std::vector<DirEntry> heap_;
  std::size_t keptBytes_ = 0, allBytes_ = 0;
  std::uint64_t offered_ = 0;
};

// The newest times offered, at most most of them, of those that come after the ones already logged: later
// than none of them, so not later than bound, and of the times equal to bound, those beyond the first skip.
class NextTimes {
 public:
  NextTimes(TimePoint bound, std::uint64_t skip, std::size_t most) : bound_(bound), skip_(skip), newest_(most) {}
  void Offer(TimePoint modified) {
    if (modified > bound_) return;
    if (modified == bound_ && skip_ > 0) {
      --skip_;
      return;
    }
    newest_.Offer(modified, [modified] { return modified; });
  }
  std::vector<TimePoint> NewestFirst() && { return std::move(newest_).NewestFirst(); }

 private:
  TimePoint bound_;
  std::uint64_t skip_;
  Newest<TimePoint> newest_;
};

// Logs "Got following files: [a, b]" with the names of every entry, newest first, from the newest of them that
// fill the entry and the length of all of them.
void PrintFilesNames(const std::vector<DirEntry>& newest, std::size_t allBytes) {
  log::EntryText text;
  text.Append(kNamesLead);
  std::size_t shownBytes = 0;
  for (std::size_t i = 0; i < newest.size(); ++i) {
    if (i > 0) {
      text.Append(kNamesSeparator);
      shownBytes += kNamesSeparator.size();
    }
    text.Append(newest[i].name);
    shownBytes += newest[i].name.size();
  }
  text.AppendUnseen(allBytes - shownBytes);
  text.Append("]");
  VELTO_LOG_TEXT(text);
}

// Logs the times of the count newest entries that are not the run's, newest first, from the first round of
// them and then from as many more readings of the directory as there are rounds left. A reading that fails
// is logged as the first one's failure is, and ends the lines there.
void LogIgnored(const std::string& listingPath, const RunStarted& started, std::uint64_t count, NextTimes round) {
  if (count == 0) return;
  const std::string startedText = StartedText(started);
  TimePoint bound = started.wall;
  std::uint64_t atBound = 0;
  for (;;) {
    const std::vector<TimePoint> times = std::move(round).NewestFirst();
    for (const TimePoint modified : times) {
      VELTO_LOG("Ignoring file [{}] -- older than [{}]", ClockText(modified), startedText);
      atBound = modified == bound ? atBound + 1 : 1;
      bound = modified;
      if (--count == 0) return;
    }
    if (times.size() < kTimesARound) return;
    round = NextTimes(bound, atBound, static_cast<std::size_t>(std::min<std::uint64_t>(count, kTimesARound)));
    if (auto read = EachEntry(listingPath, [&round](std::string_view, TimePoint modified) { round.Offer(modified); });
        !read) {
      VELTO_LOG("Failed to list files: [{}]", read.error().text);
      return;
    }
  }
}

}  // namespace

Result<bool> IsDirPath(const std::string& path) {
  // The system would read the path only up to a NUL byte, and so examine another file than the one named.
  if (path.find('\0') != std::string::npos) return FailErrno("stat " + path, EINVAL);
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return FailErrno("stat " + path, errno);
  return S_ISDIR(info.st_mode);
}

std::vector<std::string> GetFilesFromDir(const QVJob& job, const RunStarted& started,
                                         std::vector<std::string> results) {
  const std::string listingPath(TrimSpace(job.ResultsPath));
  const std::uint64_t most = job.NumOfResults > 0 ? static_cast<std::uint64_t>(job.NumOfResults) : 0;
  // Sorted newest first, the entries modified after the start come before all others: the first most
  // entries are the newest most of those, then the newest of the others.
  NamesHead names;
  Newest<DirEntry> captured(most);
  NextTimes ignored(started.wall, 0, static_cast<std::size_t>(std::min<std::uint64_t>(most, kTimesARound)));
  if (auto read = EachEntry(listingPath,
                            [&](std::string_view name, TimePoint modified) {
                              names.Offer(name, modified);
                              if (modified > started.wall) {
                                captured.Offer(modified, [&] { return DirEntry{std::string(name), modified}; });
                              } else {
                                ignored.Offer(modified);
                              }
                            });
      !read) {
    VELTO_LOG("Failed to list files: [{}]", read.error().text);
    return results;
  }
  const std::uint64_t entries = names.Offered();
  const std::size_t allBytes = names.AllBytes();
  PrintFilesNames(std::move(names).NewestFirst(), allBytes);

  const std::vector<DirEntry> selected = std::move(captured).NewestFirst();
  for (const DirEntry& entry : selected) {
    VELTO_LOG("Capturing file [{}]", entry.name);
    results.push_back(CleanPath(listingPath + "/" + entry.name));
  }
  LogIgnored(listingPath, started, std::min(most, entries) - selected.size(), std::move(ignored));
  return results;
}

std::string StartedText(const RunStarted& started) {
  return fmt::format("{} m={:+.9f}", ClockText(started.wall), SecondsBetween(StartTime(), started.monotonic));
}

}  // namespace velto
