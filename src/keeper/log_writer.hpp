// The keeper's writer of its run's log (keeper/run_log.hpp): records gathered in a block and appended with one
// write, so that a line costs no system call of its own. A write that fails (a full disk) and a budget that is
// reached are waited out, never dropped: the writer holds what it took until it is on disk, and the keeper reads
// no more of the job's output meanwhile, so the job waits on its pipe. While it waits, the keeper's own events
// (a kill, the time-out, a child's end) are handled through the waiter it was given.
//
// A log that has lost its name (removed from its folder) takes nothing more, which the writer sees at each block
// and while it waits: the budget counts only the logs that have a name, so a log without one would grow past it.
// Once the run has ended (Finishing), what is left of it goes past the budget, so that a keeper never waits for
// an agent to make room for its run's end; a write that fails then is tried again for a minute at most. The C
// library alone; one thread.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "keeper/run_log.hpp"

namespace velto {

class LogWriter {
 public:
  // Called with how long to wait, in milliseconds, whenever the writer waits for the disk or the budget.
  using Waiter = void (*)(int timeoutMs);

  // Opens the log at path for appending. budget bounds the blocks of every log in its folder together; the
  // folder's file system also keeps a twentieth of itself free (256 MiB at most). False, with errno, when the
  // log can't be opened.
  bool Open(const char* path, std::uint64_t budget, Waiter waiter);

  // Adds a record; the block is written when it is full, or at Flush.
  void Append(RunLogKind kind, std::int64_t timeNs, const void* data, std::size_t size);
  // Writes what the block holds, waiting out a failing disk and a full budget.
  void Flush();

  // The run has ended: from here on the budget is not waited for, also once the log has lost its name.
  void Finishing() { finishing_ = true; }
  // Whether the log has lost its name; what was appended since is dropped, unless Finishing.
  bool Removed() const { return removed_; }

 private:
  // Whether the log has lost its name, as the file system says now.
  bool LooksRemoved();
  // Writes all of data, waiting out failures; a failure is then told in a notice unless kSilent.
  enum class Failure { kTold, kSilent };
  void Write(const void* data, std::size_t size, Failure failure = Failure::kTold);
  // Waits while the logs would take more than the budget or the file system's margin with size bytes more.
  void AwaitRoom(std::size_t size);
  // Why size more bytes would not fit, into why_; false when they fit.
  bool Full(std::size_t size);
  // A notice for the agent's log, written at once whatever the budget.
  void Notice(const char* text);

  int fd_ = -1;
  char folder_[PATH_MAX] = {};
  std::uint64_t budget_ = 0;
  Waiter waiter_ = nullptr;
  std::uint64_t sinceCheck_ = 0;  // written since the budget was last looked at
  bool removed_ = false;
  bool finishing_ = false;
  char why_[160] = {};
  // Two pages: a block per round of reads, whose lines take at most as much as the reads brought.
  static constexpr std::size_t kBlockBytes = 8 * 1024;
  char block_[kBlockBytes];
  std::size_t used_ = 0;
};

// The wall clock in nanoseconds since the epoch, as records carry it.
std::int64_t WallNanoseconds();

}  // namespace velto
