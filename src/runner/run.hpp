// A Run is one run of a job as the agent sees it while it goes on: its keeper (velto-run-keeper), which owns
// the run (its processes, its output on disk, its time-out and its end) and outlives the agent, and the agent's
// part, which is to relay the run's log to the backend, report its end and upload its results. A run starts
// here (Start) or is taken up again from an earlier process of the agent (Reattach); either way the relay
// reads its log from where the backend stopped acknowledging it, and the run ends once its keeper has recorded
// its end and every line before that has been handed to the link.
//
// The relay and then the upload queue hold the run until it has been uploaded, so whoever started it may drop
// it at any time. Kill may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend_link.hpp"
#include "base/error.hpp"
#include "job/job.hpp"
#include "job/job_user.hpp"
#include "keeper/run_log.hpp"
#include "runner/keeper_process.hpp"
#include "runner/output_relay.hpp"
#include "runner/run_cgroup.hpp"
#include "runner/run_end.hpp"
#include "runner/run_hooks.hpp"
#include "runner/run_journal.hpp"
#include "runner/scratch_folders.hpp"
#include "upload/upload.hpp"
#include "upload/upload_queue.hpp"

namespace velto {

// What a run is asked to do: its job, whose run it is, where its results go, how long it may take and how long
// it may take to stop.
struct RunOrder {
  std::string uploadResultsURL;
  std::string agentID;
  QVJob job;
  std::chrono::seconds timeout{0};
  std::string configPath;  // the agent's configuration file, which the upload never carries
  // Where the run's record and log are kept until its upload has returned.
  const RunJournal* journal = nullptr;
  // After a kill or the time-out, how long the run's processes have after SIGTERM before SIGKILL.
  std::chrono::milliseconds killGrace{10'000};
};

// The settings that every run of the agent shares: the upload's bounds and the runs' logs' disk budget (which
// tests shorten), whom the jobs run as, their cgroups, hooks and scratch folders, and the disk floor.
struct RunSettings {
  UploadOptions upload;
  std::uint64_t logBudget = std::uint64_t{1} << 30;
  // As the agent found it at its start; each start looks the user up again, so that one that has gone since
  // runs nothing. None: jobs run as the agent's own user.
  std::optional<JobUser> jobUser;
  // Where each run gets a cgroup of its own; none: runs have none, their keepers alone hold their processes.
  std::shared_ptr<const RunCgroups> cgroups;
  // The operator's hooks, which each run's keeper runs; none when not given.
  std::optional<RunHooks> hooks;
  // Where each run gets its scratch folder; none: runs have none, and TMPDIR stays as the agent's.
  std::shared_ptr<const ScratchFolders> scratch;
  // The free disk below which a job is refused; none: the runs' logs' margin.
  std::optional<std::uint64_t> minFreeDisk;
};

// The disk budget of the runs' logs together: 1 GiB, or VELTO_TEST_RUN_LOG_BUDGET's bytes, a setting for tests.
std::uint64_t ProductLogBudget();

// Everything that a run needs of the agent, which outlives its runs.
struct RunPlace {
  BackendLink& link;
  OutputRelay& relay;
  UploadQueue& uploads;
  const RunSettings& settings;
};

class Run;

// What starting a run gives: the run while it goes on (none when its start failed at once), its end (none
// for a script path that can't be split), and whether its start failed at once; a keeper's later failure to
// start the program is the run's own to report.
struct RunStart {
  std::shared_ptr<Run> run;
  std::shared_ptr<RunEnd> end;
  Status started;
};

class Run : public std::enable_shared_from_this<Run> {
 public:
  // Splits the job's script path, records the run and starts its keeper, which runs the pre-run hook and then
  // the program in the directory of its command word, and hands the run to the relay, which hears from the
  // keeper whether the program runs: then the time-out is logged, "process:started" sent and the run's log
  // relayed. A script path that can't be split is only logged, and gives no run; a start that fails, here or
  // later, is logged and sent as "process:failure", and queued for its upload with exit code 126. A run still
  // starting may be killed: its pre-run hook ends at once and the program never runs.
  static RunStart Start(RunOrder order, const RunPlace& place);

  // A run that an earlier process of the agent started and did not see to its end, as its journal recorded
  // it: while its keeper still runs, the run goes on and is relayed from where the backend stopped
  // acknowledging it; a run that ended meanwhile is reported with its real end; one whose keeper is gone
  // without recording an end is reported as ended by the agent's end ("process:error", exit code -1), once
  // every line its log holds has been sent. Then it is uploaded.
  static std::shared_ptr<Run> Reattach(RunOrder order, const RunPlace& place, LeftRun left);

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The kill command: the keeper stops every process of the run, whatever group or session it moved to
  // (SIGTERM, the grace, SIGKILL). The run then ends as a killed run. Fails with "os: process already
  // finished" once the run's keeper has ended.
  Status Kill();

  const std::shared_ptr<RunEnd>& End() const { return end_; }

 private:
  Run(RunOrder order, const RunPlace& place, RunStarted started, std::string name,
      std::unique_ptr<KeeperProcess> keeper);

  // Hands the run's log to the relay from offset on; starting: once its keeper says that the program runs.
  void Relay(RunLogFile log, std::uint64_t offset, bool starting = false);
  // On the relay's thread, once the keeper has started the program: sends "process:started".
  void Started();
  // On the relay's thread, once the keeper that did not start the program has ended: undoes what the start
  // made, and reports the run as a start that failed.
  void FailedToStart(RunLogFile log, const Error& why);
  // On the relay's thread, after the run's last line and its keeper's end: sends its final event and queues
  // its upload, which goes once the link has written that event.
  void Ended(std::optional<RunLogFile> log, std::optional<RunLogEnded> ended);
  struct Outcome;
  Outcome OutcomeOf(const std::optional<RunLogEnded>& ended) const;
  // What the run took, from its cgroup: the upload's "oom-killed" (when the kernel's out-of-memory killer
  // ended any of its processes), "peak-memory" (bytes) and "cpu-time" (seconds), and the counters.
  void AddUsage(std::map<std::string, std::string>& fields) const;
  // Removes the run's scratch folder, and logs how much it held (the entries below the folder itself).
  void RemoveScratch() const;
  // On an upload thread: uploads, then lets go of the run's record and log.
  void Upload(const Outcome& outcome, std::optional<RunLogFile>& log);

  const RunOrder order_;
  BackendLink& link_;
  OutputRelay& relay_;
  UploadQueue& uploads_;
  const RunSettings settings_;
  const RunStarted started_;
  const std::string name_;  // the run's name in its journal
  // Keeps the link reconnecting, however long the backend stays away, until the run has been uploaded.
  BackendLink::Debt debt_;
  const std::unique_ptr<KeeperProcess> keeper_;  // none when it was gone already at a re-attach
  bool recorded_ = false;                        // the run's record is on disk
  bool reattached_ = false;                      // taken up from an earlier process
  const std::shared_ptr<RunEnd> end_ = std::make_shared<RunEnd>();
};

// A job that the agent does not run, or whose start failed: logged, reported as a start that failed with
// error ("process:failure", sent at once), queued for its upload with exit code 126. end, raised once uploaded.
std::shared_ptr<RunEnd> ReportFailedStart(const RunOrder& order, const RunPlace& place, RunStarted started,
                                          const Error& error,
                                          std::shared_ptr<RunEnd> end = std::make_shared<RunEnd>());

// The working directory of a command word: its directory part, cleaned; "." for a bare name.
std::string CommandDirectory(const std::string& commandPath);

}  // namespace velto
