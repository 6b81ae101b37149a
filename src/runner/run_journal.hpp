// The run journal: a folder of the agent directory that holds, for each run that has started and has not yet
// been uploaded, a small record and the run's log, so that a later start of the agent can take up a run that
// this process did not see to its end (a crash, SIGKILL, the out-of-memory killer, a restart, an upgrade). A
// record is written whole before the run's log is made and its program started, which the agent's end can't
// undo since the system keeps what was written; it is made durable (Settle) while the run's keeper starts, so
// that the start does not wait for the disk, and before the backend hears of the start. It is removed once its upload
// has returned and its log is gone; it holds the job as the backend sent it and where its log is, never a
// secret. The log names the run's keeper, which writes it. Records are trusted only as files of the agent's
// own: regular, of its user, readable by it alone, and small. Any thread may call any member.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "job/job.hpp"
#include "runner/run_log_file.hpp"

namespace velto {

struct RunRecord {
  QVJob job;
  std::chrono::system_clock::time_point started;
  std::string bootID;  // BootID(): process ids and their stamps mean nothing across a restart of the system
  // The run's time-out and its processes' grace after a stop, as its keeper was given them; none in a record
  // of an earlier version.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> grace;
};

// A run that an earlier process left: its record's name, the record, and its log, opened and locked by this
// process (or why it can't be).
struct LeftRun {
  std::string name;
  RunRecord record;
  Result<RunLogFile> log;
  std::chrono::system_clock::time_point made;  // when the record was written: no process of the run is older
};

class RunJournal {
 public:
  explicit RunJournal(std::string folder) : folder_(std::move(folder)) {}

  const std::string& Folder() const { return folder_; }

  // A new run's name, with the folder made (readable by the agent's user alone) when it is not there yet.
  Result<std::string> NewName() const;
  // The log of the run of that name.
  std::string LogPath(const std::string& name) const { return PathOf(name + ".log"); }

  // Writes the run's record whole (renamed into place once written), not yet synced.
  Status Add(const std::string& name, const RunRecord& record) const;
  // Makes the run's record durable: the record, its folder's entries and, once for each process that made the
  // folder or has not yet synced it, the folder's entry in its parent. Until then a power loss may lose the
  // record, or leave it empty (set aside as unreadable at the next start).
  Status Settle(const std::string& name) const;

  // A run's beginning in the journal: its log, made and locked, and whether its record was written (a run whose
  // record can't be written runs all the same).
  struct Begun {
    RunLogFile log;
    Status recorded;
  };
  // Writes the run's record (Add, not yet settled), then makes its log: in that order, so that an agent that
  // ends in between leaves a record, whose job its next start reports; and holding the folder shared meanwhile,
  // so that a listing (Left, which holds it alone) never takes a record whose log is still to come for a left
  // run. An error when the log can't be made; the record then goes again.
  Result<Begun> Begin(const std::string& name, const RunRecord& record) const;
  // Removes a run's record once its run has been reported; a failure is logged.
  void Remove(const std::string& name) const;

  // The runs that earlier processes of the agent left. A run whose log another process of the agent holds
  // (two agents started in one directory) is that one's and is skipped; a record that can't be read, or is not
  // a small regular file of the agent's user readable by it alone, is set aside under its name with
  // ".unreadable" after it, said once; what a write cut short left is removed, and so is a log without a record
  // (logged). A folder that is a link is not followed.
  std::vector<LeftRun> Left() const;

 private:
  // Removes the log of that name, which has no record, unless another agent holds it.
  void RemoveStrayLog(const std::string& name) const;
  std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

  const std::string folder_;
  mutable std::atomic<bool> folderSynced_{false};  // the folder's entry in its parent, by this process (Settle)
};

}  // namespace velto
