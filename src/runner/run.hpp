// A Run owns one run of a job from its start to its upload: the child, which leads a process group of its
// own under a keeper that ends every process of the run with it, the two tasks that stream its output, and
// the completion task that waits for its end or time-out, sends the final event after the last output line
// and uploads the results. Every event of a run is handed to
// the backend link, which carries it over reconnections, and nothing here ends the agent.
//
// Run::Start is called by the receive loop; the completion task holds the run until it has been uploaded and
// every process, thread and descriptor of it is gone, so whoever started it may drop it at any time. Kill and
// WaitForEnd may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/backend_link.hpp"
#include "base/error.hpp"
#include "base/metrics.hpp"
#include "runner/child_process.hpp"
#include "runner/job.hpp"
#include "runner/output_stream.hpp"
#include "runner/run_journal.hpp"
#include "runner/upload.hpp"

namespace velto {

// What a run is asked to do: its job, whose run it is, where its results go and how long it may take.
struct RunOrder {
  std::string uploadResultsURL;
  std::string agentID;
  QVJob job;
  std::chrono::seconds timeout{0};
  std::string configPath;  // the agent's configuration file, which the upload never carries
  // Where the run is recorded until its upload has returned, so that a later start can finish it should this
  // process end first; none for a run that no later start is to finish.
  const RunJournal* journal = nullptr;
};

// The upload's bounds and the waits around a run's end; tests shorten them.
struct RunTiming {
  UploadOptions upload;
  // After a kill at the time-out, how long the child's end is awaited so that its last lines go first.
  std::chrono::milliseconds killedChildEnd{5'000};
};

class Run;

// What starting a run gives: the run while anything of it goes on (its child, or the upload of a start that
// failed), and whether the child started.
struct RunStart {
  std::shared_ptr<Run> run;
  Status started;
};

class Run : public std::enable_shared_from_this<Run> {
 public:
  // Splits the job's script path, starts the child in the directory of its command word, sends
  // "process:started" and hands the run to its completion task. A script path that can't be split is only
  // logged, and gives no run; a start that fails is logged and sent as "process:failure", and the run's task
  // uploads it with exit code 126. The link must outlive the run.
  static RunStart Start(RunOrder order, BackendLink& link, const RunTiming& timing = {});

  // A run that an earlier process of the agent started and did not see to its end, as its journal recorded
  // it: its task ends what is left of its processes, reports it ended by the agent's end ("process:error",
  // exit code -1), uploads its results and removes its record.
  static std::shared_ptr<Run> Resume(RunOrder order, BackendLink& link, RunRecord record, std::string recordName,
                                     const RunTiming& timing = {});

  // A job that the agent does not run: reported as a start that failed with error, as Start reports one.
  static std::shared_ptr<Run> Refuse(RunOrder order, BackendLink& link, const Error& error,
                                     const RunTiming& timing = {});

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The kill command: SIGKILL to every process of the run, whatever group or session it moved to. The run
  // then ends as any run whose child a signal ended. Fails with "os: process already finished" once the
  // child was collected.
  Status Kill();

  // Waits up to timeout for the run's end: its final event handed over, its upload returned, its child
  // collected, its output tasks ended and their descriptors closed. True when it has ended.
  bool WaitForEnd(std::chrono::milliseconds timeout);

 private:
  Run(RunOrder order, BackendLink& link, const RunTiming& timing, RunStarted started,
      std::unique_ptr<ChildProcess> child, std::unique_ptr<OutputStreams> output);

  // Reports a start that failed and hands its upload to the run's task.
  static std::shared_ptr<Run> FailedStart(RunOrder order, BackendLink& link, const RunTiming& timing,
                                          RunStarted started, const Error& error);
  // Records the started run in its journal, if it has one; a failure is logged.
  void Record();
  // Starts the completion task, or completes the run here when no thread can be had.
  void StartCompletion();
  // The completion task's body.
  void Complete();
  void MarkEnded();
  // Waits for the child's end or the time-out, killing the group then, and sends the final event after the
  // child's last output lines; returns the exit code and error text for the upload, and its extra field.
  struct Outcome {
    RunOutcome kind = RunOutcome::kSuccess;
    std::int64_t exitCode = 0;
    std::string exitErr;
    std::map<std::string, std::string> additional;
  };
  Outcome AwaitEnd();
  // Ends what is left of a run that an earlier process left, and reports it.
  Outcome FinishLeft();
  void FinishOutput();

  const RunOrder order_;
  BackendLink& link_;
  const RunTiming timing_;
  const RunStarted started_;
  // Keeps the link reconnecting, however long the backend stays away, until the run has been uploaded. Only
  // the completion task settles it.
  BackendLink::Debt debt_;
  const std::unique_ptr<ChildProcess> child_;  // none when the start failed
  std::unique_ptr<OutputStreams> output_;     // only the completion task touches it
  std::string startError_;                    // why the start failed
  std::optional<RunRecord> left_;             // a run that an earlier process left, as recorded
  std::string recordName_;                    // the run's record in its journal, empty for none

  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ended_ = false;  // guarded by endMutex_
};

// The working directory of a command word: its directory part, cleaned; "." for a bare name.
std::string CommandDirectory(const std::string& commandPath);

}  // namespace velto
