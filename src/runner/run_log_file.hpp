// The agent's side of a run's log (keeper/run_log.hpp): the file is made by the agent before the keeper starts,
// read by the agent's relay, and given back as the backend takes what it holds. The process that has a log open
// through RunLogFile holds a lock on it, so that a second agent started in the same directory leaves the run
// alone. Beside the log, a small file keeps how far the backend's TCP has acknowledged it, so that a later
// process sends on from there. One thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "keeper/run_log.hpp"

namespace velto {

// One record of a log, as found in what was read of it.
struct RunLogRecord {
  RunLogHeader header;
  std::string_view payload;
  std::size_t size = 0;  // header and payload
};

// The record at the start of data, or nullopt when data does not hold it whole; an error when it can't be a
// record (a size past any the keeper writes).
Result<std::optional<RunLogRecord>> ParseRunLogRecord(std::string_view data);

class RunLogFile {
 public:
  // The largest record the keeper writes: a piece of a line at most 65,535 bytes, with its header.
  static constexpr std::size_t kMaxRecord = sizeof(RunLogHeader) + 65'535;

  // Makes a new, empty log at path, readable and writable by the agent's user alone, and locks it.
  static Result<RunLogFile> Make(const std::string& path);
  // Opens and locks the log that an earlier process left at path: a regular file of the agent's user, reached
  // without following a link. Fails with kBusy when another process of the agent holds it.
  static Result<RunLogFile> Open(const std::string& path);

  const std::string& Path() const { return path_; }

  // Reads up to size bytes at offset into buffer; how many (0 at the end so far).
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

  // The log's size now; 0 when it can't be told.
  std::uint64_t Size() const;
  // How far the backend has acknowledged the log, as kept beside it; 0 when nothing was kept.
  std::uint64_t KeptPosition() const;
  // Keeps position beside the log; a failure is logged once.
  void KeepPosition(std::uint64_t position);
  // Gives the blocks before offset back to the file system, all but the first (keeper/run_log.hpp); a failure
  // is logged once.
  void GiveBack(std::uint64_t offset);

  // The process that writes the log (its keeper, which holds the lock of keeper/run_log.hpp), or nullopt when
  // none does.
  std::optional<pid_t> Writer() const;

  // Removes the log and what is kept beside it.
  void Remove();

 private:
  RunLogFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string PositionPath() const { return path_ + ".sent"; }

  std::string path_;
  UniqueFd fd_;
  UniqueFd positionFd_;
  bool failureLogged_ = false;
};

}  // namespace velto
