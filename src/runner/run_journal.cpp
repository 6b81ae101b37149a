#include "runner/run_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/file.hpp"
#include "base/json_encoder.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace velto {

namespace {

constexpr std::string_view kRecordSuffix = ".run";

std::int64_t NanosecondsOf(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string Encode(const RunRecord& record) {
  const Map fields{
      {"run-id", record.job.RunID},
      {"project-id", record.job.ProjectID},
      {"script-path", record.job.ScriptPath},
      {"results-path", record.job.ResultsPath},
      {"num-of-results", record.job.NumOfResults},
      {"started-ns", NanosecondsOf(record.started)},
      {"boot-id", record.bootID},
      {"agent-pid", std::int64_t{record.agent.pid}},
      {"agent-start", record.agent.start},
      {"keeper-pid", std::int64_t{record.keeper.pid}},
      {"keeper-start", record.keeper.start},
      {"program-pid", std::int64_t{record.program.pid}},
      {"program-start", record.program.start},
  };
  // Every field is a number or a text that the encoder takes, so encoding can't fail.
  return EncodeJson(fields).value_or("{}") + "\n";
}

Result<RunRecord> Decode(const std::string& text) {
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
  const auto stamp_of = [&](std::string_view process) -> Result<ProcessStamp> {
    VELTO_TRY_ASSIGN(const std::int64_t pid, number_of(fmt::format("{}-pid", process)));
    VELTO_TRY_ASSIGN(const std::int64_t start, number_of(fmt::format("{}-start", process)));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || start < 0) {
      return Fail(fmt::format("no process id \"{}-pid\"", process));
    }
    return ProcessStamp{static_cast<pid_t>(pid), static_cast<std::uint64_t>(start)};
  };
  VELTO_TRY_ASSIGN(record.agent, stamp_of("agent"));
  VELTO_TRY_ASSIGN(record.keeper, stamp_of("keeper"));
  VELTO_TRY_ASSIGN(record.program, stamp_of("program"));
  return record;
}

Status SyncFolder(const std::string& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.Get()) != 0) return FailErrno("sync " + folder, errno);
  return {};
}

}  // namespace

std::string BootID() {
  auto id = ReadWholeFile("/proc/sys/kernel/random/boot_id");
  return id ? std::string(TrimSpace(*id)) : std::string();
}

Result<std::string> RunJournal::Add(const RunRecord& record) const {
  const bool made = ::mkdir(folder_.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return FailErrno("mkdir " + folder_, errno);
  VELTO_TRY_ASSIGN(const std::string random, RandomHex(8));
  std::string name = "run-" + random + std::string(kRecordSuffix);
  VELTO_TRY(ReplaceFile(PathOf(name), Encode(record), 0600));
  // The folder itself reaches the disk with its parent: once made, synced once by each process, since the
  // one that made it may have ended first.
  if (!folderSynced_.exchange(true) || made) {
    if (auto synced = SyncFolder(folder_ + "/.."); !synced) {
      folderSynced_ = false;
      return std::unexpected(synced.error());
    }
  }
  return name;
}

void RunJournal::Remove(const std::string& name) const {
  if (::unlink(PathOf(name).c_str()) != 0) {
    VELTO_LOG("Run journal: remove {}: {}", PathOf(name), std::strerror(errno));
    return;
  }
  if (auto synced = SyncFolder(folder_); !synced) VELTO_LOG("Run journal: {}", synced.error().text);
}

std::vector<std::pair<std::string, RunRecord>> RunJournal::Left() const {
  std::vector<std::pair<std::string, RunRecord>> left;
  // The C library's listing: the agent links nothing else that walks directories.
  DIR* folder = ::opendir(folder_.c_str());
  if (folder == nullptr) {
    if (errno != ENOENT) VELTO_LOG("Run journal: read {}: {}", folder_, std::strerror(errno));
    return left;
  }
  const std::string boot = BootID();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const std::string path = PathOf(name);
    if (name == "." || name == "..") continue;
    if (!name.ends_with(kRecordSuffix)) {
      // A write cut short leaves the record's name with six characters more (the record is renamed into
      // place only once it is whole); a record set aside stays for its reader.
      if (name.starts_with("run-") && !name.ends_with(".unreadable")) ::unlink(path.c_str());
      continue;
    }
    const auto text = ReadWholeFile(path);
    auto record = text ? Decode(*text) : Result<RunRecord>(std::unexpected(text.error()));
    if (!record) {
      const std::string aside = path + ".unreadable";
      VELTO_LOG("Run journal: {} can't be read ({}); set aside as {}", path, record.error().text, aside);
      ::rename(path.c_str(), aside.c_str());
      continue;
    }
    if (record->bootID == boot && StampOf(record->agent.pid) == record->agent) continue;
    left.emplace_back(name, std::move(*record));
  }
  ::closedir(folder);
  return left;
}

}  // namespace velto
