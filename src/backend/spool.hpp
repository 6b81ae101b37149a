// Spool keeps, in a file of the agent directory, the run output that the backend link can't hold in memory
// while the backend is away or reads slowly: records appended in order and taken back in the same order, so
// that a job need not wait on its pipe for the network. It never grows past its budget, nor takes the file
// system's free space below a margin; past them, and whenever its file can't be written (a full disk, a
// directory it may not write, the file removed under it), it takes nothing more and says why in one log
// line, and the link's senders wait as they would without it. What it has taken is always given back: a
// record whose write failed stays in memory (at most one block of them) and is read from there.
//
// The file exists only while it holds something: it is made, readable and writable by its owner alone, when
// the first record comes, and removed once the last has been taken. A file of the same name found at start
// was left by an earlier process, whose records belong to no run of this one, and is removed.
//
// Not thread-safe: the backend link calls it under its own lock. Records are text without line feeds (the
// JSON encoder escapes them), which the file separates with line feeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"

namespace velto {

struct SpoolSettings {
  std::string path;  // the file; empty: no spool, and senders wait for memory as before
  // The most the file may take on disk. VELTO_TEST_SPOOL_BUDGET, a setting for tests alone, sets it in bytes.
  std::uint64_t budget = std::uint64_t{1} << 30;
};

// The product's settings for a spool at path.
SpoolSettings ProductSpool(std::string path);

class Spool {
 public:
  // Removes what an earlier process left at settings.path.
  explicit Spool(SpoolSettings settings);
  // Removes the file.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Takes text as the newest record; false when it can't (off, over its budget, or its file failed), the
  // first refusal of each episode logged.
  bool Append(std::string_view text);

  // The oldest record, which leaves the spool. An error, logged, when the file can't be read back: the
  // records that were in it are lost, and the spool is empty.
  Result<std::string> TakeOldest();

  std::uint64_t Records() const { return records_; }
  // The bytes of the records held, on disk and in memory.
  std::uint64_t HeldBytes() const { return heldBytes_; }
  // What counts toward the budget: the file's blocks not yet given back, and what waits to be written.
  std::uint64_t DiskBytes() const { return fileEnd_ - freedEnd_ + pending_.size(); }

 private:
  // Why the spool takes nothing at the moment.
  enum class Refusal { kNone, kFull, kBroken };

  // Writes pending_ at the file's end; false, with the spool broken and pending_ kept, when it can't.
  bool Flush();
  // Whether flushing pending_ would leave the file system less free space than the margin; refreshed every
  // flush.
  bool OverMargin();
  // Marks the spool as taking nothing, with one log line for the episode.
  void Refuse(Refusal why, const std::string& reason);
  // Removes the file and starts afresh, once nothing is held.
  void Reset();

  const SpoolSettings settings_;
  UniqueFd fd_;
  std::uint64_t records_ = 0;
  std::uint64_t heldBytes_ = 0;   // the records' bytes with their line feeds, wherever they are
  std::uint64_t fileEnd_ = 0;     // where the next flush writes
  std::uint64_t readOffset_ = 0;  // how far the file has been read back
  std::uint64_t freedEnd_ = 0;    // the file's start whose blocks were given back to the file system
  std::string pending_;           // the newest records, not yet written to the file
  std::string readBuffer_;        // read from the file (or taken from pending_), from readPos_ on not yet taken
  std::size_t readPos_ = 0;
  Refusal refusal_ = Refusal::kNone;
  std::chrono::steady_clock::time_point retryAt_;         // when a broken spool may be tried again
  std::chrono::steady_clock::time_point fullSaidUntil_;   // a full spool's log line is not repeated before
};

}  // namespace velto
