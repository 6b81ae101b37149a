// The run journal: a small file for each run that has started and has not yet been uploaded, in a folder of
// the agent directory, so that a later start of the agent can end and report a run that this process did not
// see to its end (a crash, SIGKILL, the out-of-memory killer, a power cut, a stop at once). A record is
// written whole and made durable before the run's start is reported, and removed once its upload has
// returned; it holds the job as the backend sent it and the run's processes, never a secret. Any thread may
// call any member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "runner/child_process.hpp"
#include "runner/job.hpp"

namespace velto {

// The system's boot: process ids and their stamps mean nothing across a restart of the system.
std::string BootID();

struct RunRecord {
  QVJob job;
  std::chrono::system_clock::time_point started;
  std::string bootID;
  ProcessStamp agent;    // the agent's process that started the run
  ProcessStamp keeper;   // the run's keeper, which ends every process of the run when asked
  ProcessStamp program;  // the job's program, the leader of the run's process group
};

class RunJournal {
 public:
  explicit RunJournal(std::string folder) : folder_(std::move(folder)) {}

  // Writes record durably (the file and its folder synced), creating the folder, readable by the agent's
  // user alone. The record's name, for Remove.
  Result<std::string> Add(const RunRecord& record) const;
  // Removes a record once its run has been reported; a failure is logged.
  void Remove(const std::string& name) const;

  // The records that earlier processes of the agent left, with their names: a record whose agent still runs
  // (two agents started in one directory) is that agent's and is skipped, as is, once logged and set aside
  // under its name with ".unreadable" after it, a record that can't be read; what a write cut short left is
  // removed.
  std::vector<std::pair<std::string, RunRecord>> Left() const;

 private:
  std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

  const std::string folder_;
  mutable std::atomic<bool> folderSynced_{false};  // the folder's entry in its parent, by this process
};

}  // namespace velto
