#include "upload/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "net/url.hpp"
#include "upload/multipart.hpp"
#include "upload/result_files.hpp"
#include "upload/upload_metrics.hpp"

namespace velto {

namespace {

// Header names as the log shows them: Content-Type, X-Request-Id.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ' ') return std::string(name);
    if (letter) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                            : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void LogResponse(const HttpResponse& response) {
  VELTO_LOG("{}", response.status);
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : response.headers) byName[CanonicalHeaderName(name)].push_back(value);
  std::string headers = "map[";
  for (const auto& [name, values] : byName) {
    if (headers.size() > 4) headers += ' ';
    headers += fmt::format("{}:[{}]", name, fmt::join(values, " "));
  }
  VELTO_LOG("{}]", headers);
  std::string bytes = "[";
  for (const unsigned char byte : response.body) {
    if (bytes.size() > 1) bytes += ' ';
    bytes += std::to_string(byte);
  }
  VELTO_LOG("{}]", bytes);
}

// The upload itself, with the file rights it is given.
Status PickAndSend(const std::string& url, const RunStarted& started, const std::string& agentID, const QVJob& job,
                   std::int64_t exitCode, std::string exitErr, std::int64_t duration,
                   const std::map<std::string, std::string>& additionalParams, const UploadOptions& options,
                   std::optional<FileIdentity> withheld) {
  std::vector<std::string> files;
  if (auto isDir = IsDirPath(job.ResultsPath); !isDir) {
    const std::string exitMsg = fmt::format("Failed to get results file or directory info: [{}]", isDir.error().text);
    VELTO_LOG("{}", exitMsg);
    exitErr += "\n" + exitMsg;
  } else if (*isDir) {
    VELTO_LOG("Uploading files from directory [{}]", job.ResultsPath);
    files = GetFilesFromDir(job, started, {});
  } else {
    VELTO_LOG("Uploading a file from [{}]", job.ResultsPath);
    files.push_back(job.ResultsPath);
  }
  log::EntryText filtered;
  filtered.Append("Filtered files: [");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) filtered.Append(" ");
    filtered.Append(files[i]);
  }
  filtered.Append("]");
  VELTO_LOG_TEXT(filtered);

  std::map<std::string, std::string> fields = {
      {"agent-id", agentID},
      {"project-id", std::to_string(job.ProjectID)},
      {"run-id", job.RunID},
      {"exit-code", std::to_string(exitCode)},
      {"exit-err", std::move(exitErr)},
      {"duration", std::to_string(duration)},
  };
  for (const auto& [name, value] : additionalParams) fields[name] = value;

  VELTO_TRY_ASSIGN(UploadRequest request, NewFileUploadRequest(url, fields, files, withheld));

  const auto first = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause = options.firstPause;
  for (int attempt = 1;; ++attempt) {
    UploadCounters().attempts.fetch_add(1, std::memory_order_relaxed);
    auto response = PostOnce(request.Post(), options.limits);
    if (response) {
      LogResponse(*response);
      return {};
    }
    UploadCounters().failures.fetch_add(1, std::memory_order_relaxed);
    Error error{fmt::format("{} (attempt {})", response.error().text, attempt), response.error().kind};
    if (error.IsUnusable()) return std::unexpected(error);
    if (options.retryFor && std::chrono::steady_clock::now() + pause - first > *options.retryFor) {
      return std::unexpected(std::move(error));
    }
    VELTO_LOG("Failed to upload results {}", error.text);
    VELTO_WARNING("Upload attempt {} failed; the next in {}", attempt, PauseText(pause));
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, options.lastPause);
    // The next attempt announces the files' lengths as they are now; a file that can no longer be sent ends
    // the upload as it would have ended its build.
    if (error.IsChanged()) VELTO_TRY(ExamineFilesAgain(request));
  }
}

}  // namespace

Status UploadResults(const std::string& url, const RunStarted& started, const std::string& agentID,
                     const QVJob& job, std::int64_t exitCode, std::string exitErr, std::int64_t duration,
                     const std::map<std::string, std::string>& additionalParams, const UploadOptions& options) {
  VELTO_LOG("Uploading results to [{}]", ShownUrl(url));
  // Before the job's rights are taken: the job may not be allowed to look at the agent's configuration.
  const auto withheld = options.withheldPath.empty() ? std::nullopt : IdentityOf(options.withheldPath);
  return WithFileRightsOf(options.jobUser, [&] {
    return PickAndSend(url, started, agentID, job, exitCode, std::move(exitErr), duration, additionalParams, options,
                       withheld);
  });
}

}  // namespace velto
