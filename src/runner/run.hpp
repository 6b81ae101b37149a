// A run of a job: StartRunTask starts the script as a child with its output streamed to the backend, and
// WaitForFinishRunTask waits for its end or time-out, sends the final event and uploads the results. Every
// event of a run goes over the connection it was started with. Nothing here ends the agent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "runner/child_process.hpp"
#include "runner/job.hpp"
#include "runner/output_stream.hpp"
#include "runner/upload.hpp"

namespace velto {

// The process handle of a started run: the child, and the streaming tasks of its output.
struct RunProcess {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<OutputStreams> output;
};

struct RunStart {
  std::optional<RunProcess> process;  // none when the run did not start
  RunStarted started;
  Status error;
};

// The upload's bounds and the waits around a run's end; tests shorten them.
struct RunTiming {
  UploadOptions upload;
  // After a kill at the time-out, how long the child's end is awaited so that its last lines go first.
  std::chrono::milliseconds killedChildEnd{5'000};
  // How long the final event waits for the streams to send what the child left in its pipes.
  std::chrono::milliseconds outputDrain{10'000};
};

// Splits the job's script path, starts the child in the directory of its command word and sends
// "process:started". A script path that can't be split is only logged; a start that fails is logged, sent as
// "process:failure" and uploaded with exit code 126 before this returns.
RunStart StartRunTask(const std::string& uploadResultsURL, const std::string& agentID, const QVJob& job,
                      const Connection& conn, const RunTiming& timing = {});

// Waits for the child's end or the time-out (killing the child then), sends the one final event
// ("process:success", "process:error" or "process:timeout") after the child's last output lines, and
// uploads the results. Returns when the upload has returned.
void WaitForFinishRunTask(const std::string& uploadResultsURL, const std::string& agentID, const QVJob& job,
                          std::chrono::seconds timeout, const RunStarted& started, const Connection& conn,
                          const RunProcess& cmd, const RunTiming& timing = {});

// The working directory of a command word: its directory part, cleaned; "." for a bare name.
std::string CommandDirectory(const std::string& commandPath);

}  // namespace velto
