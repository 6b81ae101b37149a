#include "runner/result_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/start_time.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"

namespace velto {

namespace {

struct DirEntry {
  std::string name;
  std::chrono::system_clock::time_point modified;
};

std::chrono::system_clock::time_point ModificationTime(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Every entry but "." and "..", each described by itself (a link by the link). An entry that vanishes
// between the listing and its description is left out.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return FailErrno("open " + path, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return FailErrno("readdirent " + path, errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return FailErrno("lstat " + path + "/" + std::string(name), errno);
    }
    entries.push_back({std::string(name), ModificationTime(info)});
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
  auto entries = ListDirectory(listingPath);
  if (!entries) {
    VELTO_LOG("Failed to list files: [{}]", entries.error().text);
    return results;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.modified > b.modified; });
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const DirEntry& entry : *entries) names.push_back(entry.name);
  PrintFilesNames(names);

  const auto considered = static_cast<std::size_t>(
      std::clamp<std::int64_t>(job.NumOfResults, 0, static_cast<std::int64_t>(entries->size())));
  for (std::size_t i = 0; i < considered; ++i) {
    const DirEntry& entry = (*entries)[i];
    if (entry.modified > started.wall) {
      VELTO_LOG("Capturing file [{}]", entry.name);
      results.push_back(CleanPath(listingPath + "/" + entry.name));
    } else {
      VELTO_LOG("Ignoring file [{}] -- older than [{}]", ClockText(entry.modified), StartedText(started));
    }
  }
  return results;
}

void PrintFilesNames(const std::vector<std::string>& names) {
  VELTO_LOG("Got following files: [{}]", fmt::join(names, ", "));
}

std::string StartedText(const RunStarted& started) {
  return fmt::format("{} m={:+.9f}", ClockText(started.wall), SecondsBetween(StartTime(), started.monotonic));
}

}  // namespace velto
