#include "server/sent_runs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <optional>

#include "base/file.hpp"

namespace velto::server {

namespace json = boost::json;

namespace {

std::optional<SentRun> ParseLine(std::string_view line) {
  std::error_code error;
  const json::value value = json::parse(line, error);
  if (error || !value.is_object()) return std::nullopt;
  const json::object& record = value.as_object();
  const json::value *serial = record.if_contains("serial"), *agent = record.if_contains("agent-id"),
                    *run = record.if_contains("run-id"), *project = record.if_contains("project-id"),
                    *job = record.if_contains("job");
  if (serial == nullptr || !serial->is_int64() || serial->as_int64() <= 0 || agent == nullptr ||
      !agent->is_string() || run == nullptr || !run->is_string() || project == nullptr || !project->is_int64() ||
      job == nullptr || !job->is_object()) {
    return std::nullopt;
  }
  return SentRun{static_cast<std::uint64_t>(serial->as_int64()), std::string(agent->as_string()),
                 std::string(run->as_string()), project->as_int64(), job->as_object()};
}

}  // namespace

std::vector<SentRun> SentRuns::Load() {
  auto content = ReadWholeFile(file_.string());
  if (!content) return {};
  std::deque<SentRun> runs;
  for (std::size_t start = 0; start < content->size();) {
    std::size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    std::string line = content->substr(start, end - start);
    start = end + 1;
    ++fileLines_;
    auto run = ParseLine(line);
    if (!run) continue;
    latest_.push_back(std::move(line));
    runs.push_back(std::move(*run));
    if (runs.size() > kRemembered) {
      latest_.pop_front();
      runs.pop_front();
    }
  }
  return {std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end())};
}

Status SentRuns::Record(const SentRun& run) {
  std::string line =
      json::serialize(json::object{{"serial", run.serial}, {"agent-id", run.agentID}, {"run-id", run.runID},
                                   {"project-id", run.projectID}, {"job", run.job}});
  if (fileLines_ + 1 >= 2 * kRemembered) {
    std::deque<std::string> kept = latest_;
    kept.push_back(std::move(line));
    while (kept.size() > kRemembered) kept.pop_front();
    std::string content;
    for (const std::string& latest : kept) content += latest + "\n";
    VELTO_TRY(ReplaceFile(file_.string(), content, 0600));
    latest_ = std::move(kept);
    fileLines_ = latest_.size();
    return {};
  }
  const UniqueFd file(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return FailErrno("open " + file_.string(), errno);
  const off_t end = ::lseek(file.Get(), 0, SEEK_END);
  const std::string text = line + "\n";
  if (const ssize_t written = ::write(file.Get(), text.data(), text.size());
      written != static_cast<ssize_t>(text.size())) {
    const int error = written < 0 ? errno : ENOSPC;
    // A line cut short would swallow the next one.
    if (end >= 0) static_cast<void>(::ftruncate(file.Get(), end));
    return FailErrno("write " + file_.string(), error);
  }
  latest_.push_back(std::move(line));
  if (latest_.size() > kRemembered) latest_.pop_front();
  ++fileLines_;
  return {};
}

}  // namespace velto::server
