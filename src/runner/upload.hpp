// The upload of a run's figures and result files to the backend: one multipart POST, retried while no
// response arrives. Runs in its caller's task and blocks it until a response arrives or the retries end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/error.hpp"
#include "net/http_post.hpp"
#include "runner/job.hpp"

namespace velto {

struct UploadOptions {
  HttpPostLimits limits;
  std::chrono::seconds pause{1};        // between a failed send and the next
  std::chrono::seconds retryFor{300};   // no attempt starts later than this after the first
  // A file that no upload carries, reached by whatever link: the agent's configuration, which holds its API
  // token. Empty for none.
  std::string withheldPath;
};

// Picks the result files (one file, or this run's entries of a results directory), builds the form with the
// six fixed fields overridden by additionalParams, and sends it, leaving out the withheld file. Success as soon as any response arrived,
// whatever its status; the error of the build (nothing sent), or of the last send when no attempt got an
// answer within the retry window, or at once when the URL can't be used.
Status UploadResults(const std::string& url, const RunStarted& started, const std::string& agentID,
                     const QVJob& job, std::int64_t exitCode, std::string exitErr, std::int64_t duration,
                     const std::map<std::string, std::string>& additionalParams,
                     const UploadOptions& options = UploadOptions{});

}  // namespace velto
