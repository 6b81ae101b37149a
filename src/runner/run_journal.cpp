#include "runner/run_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/file.hpp"
#include "base/json_encoder.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace velto {

namespace {

constexpr std::string_view kRecordSuffix = ".run";
// How long before its record a run's start may be: the record is written right after the start.
constexpr auto kRecordSlack = std::chrono::seconds(1);

std::int64_t NanosecondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string Encode(const std::string& name, const RunRecord& record) {
  Map fields{
      {"run-id", record.job.RunID},
      {"project-id", record.job.ProjectID},
      {"script-path", record.job.ScriptPath},
      {"results-path", record.job.ResultsPath},
      {"num-of-results", record.job.NumOfResults},
      {"started-ns", NanosecondsOf(record.started)},
      {"boot-id", record.bootID},
      {"log", name + ".log"},
  };
  if (record.timeout) fields.emplace("timeout-ms", static_cast<std::int64_t>(record.timeout->count()));
  if (record.grace) fields.emplace("grace-ms", static_cast<std::int64_t>(record.grace->count()));
  // Every field is a number or a text that the encoder takes, so encoding can't fail.
  return EncodeJson(fields).value_or("{}") + "\n";
}

Result<RunRecord> Decode(const std::string& name, const std::string& text) {
  boost::system::error_code failed;
  const boost::json::value parsed = boost::json::parse(text, failed);
  if (failed || !parsed.is_object()) return Fail("not a JSON object");
  const boost::json::object& object = parsed.get_object();
  const auto text_of = [&](std::string_view key) -> Result<std::string> {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return Fail(fmt::format("no text \"{}\"", key));
    return std::string(value->get_string());
  };
  const auto number_of = [&](std::string_view key) -> Result<std::int64_t> {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_int64()) return Fail(fmt::format("no integer \"{}\"", key));
    return value->get_int64();
  };
  RunRecord record;
  VELTO_TRY_ASSIGN(record.job.RunID, text_of("run-id"));
  VELTO_TRY_ASSIGN(record.job.ProjectID, number_of("project-id"));
  VELTO_TRY_ASSIGN(record.job.ScriptPath, text_of("script-path"));
  VELTO_TRY_ASSIGN(record.job.ResultsPath, text_of("results-path"));
  VELTO_TRY_ASSIGN(record.job.NumOfResults, number_of("num-of-results"));
  VELTO_TRY_ASSIGN(const std::int64_t started, number_of("started-ns"));
  record.started = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(started)));
  VELTO_TRY_ASSIGN(record.bootID, text_of("boot-id"));
  if (auto timeout = number_of("timeout-ms"), grace = number_of("grace-ms"); timeout && grace) {
    record.timeout = std::chrono::milliseconds(*timeout);
    record.grace = std::chrono::milliseconds(*grace);
  }
  // The log is the record's own, beside it: a record can't send a later start to another file.
  VELTO_TRY_ASSIGN(const std::string log, text_of("log"));
  if (log != name.substr(0, name.size() - kRecordSuffix.size()) + ".log") return Fail("a log that is not its own");
  return record;
}

// A record as the agent wrote it: a regular file of its user, readable by it alone, and small; read without
// following a link or waiting on a FIFO. made is when it was written.
Result<std::string> ReadRecord(int folderFd, const std::string& name, std::chrono::system_clock::time_point& made) {
  constexpr std::size_t kLargest = 64 << 10;
  const UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return FailErrno("open", errno);
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) return FailErrno("stat", errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600 ||
      static_cast<std::size_t>(info.st_size) > kLargest) {
    return Fail("not a small file of the agent's user, readable by it alone");
  }
  made = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t got = ::read(fd.Get(), text.data(), text.size());
  if (got < 0) return FailErrno("read", errno);
  text.resize(static_cast<std::size_t>(got));
  return text;
}


}  // namespace

void RunJournal::RemoveStrayLog(const std::string& name) const {
  auto log = RunLogFile::Open(LogPath(name));
  if (!log && log.error().IsBusy()) return;  // another agent's, which is writing its record
  if (log) {
    VELTO_LOG("Run journal: {} has no record, so no job to report; removed", log->Path());
    log->Remove();
  } else {
    VELTO_LOG("Run journal: {} has no record ({}); removed", LogPath(name), log.error().text);
    ::unlink(LogPath(name).c_str());
  }
  ::unlink((LogPath(name) + ".sent").c_str());
}

Result<std::string> RunJournal::NewName() const {
  const bool made = ::mkdir(folder_.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return FailErrno("mkdir " + folder_, errno);
  // Something else in the folder's place, a link to a folder too, is not the journal.
  struct stat info{};
  if (!made && (::lstat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
    return FailErrno("mkdir " + folder_, EEXIST);
  }
  // The folder itself reaches the disk with its parent, at the first record that Settle makes durable.
  if (made) folderSynced_ = false;
  VELTO_TRY_ASSIGN(const std::string random, RandomHex(8));
  return "run-" + random;
}

Status RunJournal::Add(const std::string& name, const RunRecord& record) const {
  return ReplaceFile(PathOf(name + std::string(kRecordSuffix)), Encode(name, record), 0600, Durability::kLater);
}

Status RunJournal::Settle(const std::string& name) const {
  VELTO_TRY(SyncFile(PathOf(name + std::string(kRecordSuffix))));
  VELTO_TRY(SyncFolder(folder_));
  // Synced once by each process, since the one that made the folder may have ended first.
  if (!folderSynced_.exchange(true)) {
    if (auto synced = SyncFolder(folder_ + "/.."); !synced) {
      folderSynced_ = false;
      return synced;
    }
  }
  return {};
}

Result<RunJournal::Begun> RunJournal::Begin(const std::string& name, const RunRecord& record) const {
  // Without the folder's lock a listing may, at worst, take a record for a left run in the moment before its log.
  const UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) {
    while (::flock(folder.Get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  Status recorded = Add(name, record);
  auto log = RunLogFile::Make(LogPath(name));
  if (!log) {
    if (recorded) Remove(name);
    return std::unexpected(log.error());
  }
  return Begun{std::move(*log), std::move(recorded)};
}

void RunJournal::Remove(const std::string& name) const {
  const std::string path = PathOf(name + std::string(kRecordSuffix));
  if (::unlink(path.c_str()) != 0) {
    VELTO_LOG("Run journal: remove {}: {}", path, std::strerror(errno));
    return;
  }
  if (auto synced = SyncFolder(folder_); !synced) VELTO_LOG("Run journal: {}", synced.error().text);
}

std::vector<LeftRun> RunJournal::Left() const {
  std::vector<LeftRun> left;
  // The C library's listing: the agent links nothing else that walks directories. A link in the folder's
  // place is not followed, nor is one in a record's.
  const int folderFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Alone in the folder: no run of another agent here is between its record and its log.
  if (folderFd >= 0) {
    while (::flock(folderFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  DIR* folder = folderFd >= 0 ? ::fdopendir(folderFd) : nullptr;
  if (folder == nullptr) {
    if (errno != ENOENT) VELTO_LOG("Run journal: read {}: {}", folder_, std::strerror(errno));
    if (folderFd >= 0) ::close(folderFd);
    return left;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name.starts_with("run-")) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  const auto has = [&](const std::string& name) { return std::ranges::binary_search(names, name); };
  for (const std::string& name : names) {
    if (name.ends_with(".log") || name.ends_with(".log.sent")) {
      // A log whose record is gone (an earlier version wrote the log first, and an agent that ended in between
      // left it) holds no job to report; one whose record was set aside stays beside it.
      const std::string base = name.substr(0, name.rfind(".log"));
      if (has(base + std::string(kRecordSuffix)) || has(base + std::string(kRecordSuffix) + ".unreadable")) continue;
      if (name.ends_with(".log")) {
        RemoveStrayLog(base);
      } else if (!has(base + ".log")) {
        ::unlinkat(folderFd, name.c_str(), 0);
      }
      continue;
    }
    if (!name.ends_with(kRecordSuffix)) {
      // A write cut short leaves the record's name with six characters more (the record is renamed into
      // place only once it is whole).
      if (!name.ends_with(".unreadable")) ::unlinkat(folderFd, name.c_str(), 0);
      continue;
    }
    const std::string base = name.substr(0, name.size() - kRecordSuffix.size());
    std::chrono::system_clock::time_point made{};
    auto text = ReadRecord(folderFd, name, made);
    auto record = text ? Decode(name, *text) : Result<RunRecord>(std::unexpected(text.error()));
    // The run started before its record was written, a moment before: a start before that would have the
    // upload take result files that the run never wrote.
    if (record && record->started < made - kRecordSlack) record->started = made - kRecordSlack;
    if (!record) {
      const std::string aside = name + ".unreadable";
      VELTO_LOG("Run journal: {} can't be read ({}); set aside as {}", PathOf(name), record.error().text,
                PathOf(aside));
      ::renameat(folderFd, name.c_str(), folderFd, aside.c_str());
      continue;
    }
    auto log = RunLogFile::Open(LogPath(base));
    if (!log && log.error().IsBusy()) continue;  // another agent's run
    left.push_back({base, std::move(*record), std::move(log), made});
  }
  ::closedir(folder);
  return left;
}

}  // namespace velto
