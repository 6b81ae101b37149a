// The upload of a run's figures and result files to the backend: one multipart POST, retried while no
// response arrives. Runs in its caller's task and blocks it until a response arrives or the retries end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "job/job.hpp"
#include "job/job_user.hpp"
#include "net/http_post.hpp"

namespace velto {

struct UploadOptions {
  HttpPostLimits limits;
  // The pause after the first failed send; each later one is twice the one before, up to lastPause.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds lastPause{64000};
  // No attempt starts later than this after the first; without it, sends go on while the agent lives.
  std::optional<std::chrono::milliseconds> retryFor;
  // A file that no upload carries, reached by whatever link: the agent's configuration, which holds its API
  // token. Empty for none.
  std::string withheldPath;
  // Whose file rights pick and read the result files: the job user's, when jobs run as one, so that an upload
  // sends only what the job itself could read. None: the agent's own.
  const JobUser* jobUser = nullptr;
};

// Picks the result files (one file, or this run's entries of a results directory), builds the form with the
// six fixed fields overridden by additionalParams, and sends it, leaving out the withheld file. While no
// answer comes (the backend is away, say), it sends again after growing pauses, each attempt logged. Success
// as soon as any response arrived, whatever its status; the error of the build (nothing sent), at once when
// the URL can't be used or the files can no longer be sent, or of the last send once the retry window is
// over.
Status UploadResults(const std::string& url, const RunStarted& started, const std::string& agentID,
                     const QVJob& job, std::int64_t exitCode, std::string exitErr, std::int64_t duration,
                     const std::map<std::string, std::string>& additionalParams,
                     const UploadOptions& options = UploadOptions{});

}  // namespace velto
