// The streaming tasks of a run: one thread per output pipe of the child that hands every line to the
// backend link as a "process:stdout" or "process:stderr" event. While the link's queue is full a stream waits,
// and so does the child on its pipe. Once the child has been collected, each stream hands over what is in its
// pipe at that moment and ends, so that output of processes the child left behind holds nothing up; the run's
// completion task waits for both before it hands over the run's final event. OutputStreams owns both threads
// and the pipes' read ends; its owner, the run, calls it from one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/backend_link.hpp"
#include "base/file.hpp"

namespace velto {

// Raised once the child was collected: a flag to look at between reads, and an eventfd to wake a stream
// that waits for its pipe.
struct ChildEndSignal {
  void Raise();
  std::atomic<bool> raised{false};
  UniqueFd fd;
};

class OutputStreams {
 public:
  // Starts the two streaming tasks, which own the pipes' read ends (non-blocking). Fails, with no task left
  // running, when the wake-up descriptor or a thread can't be made.
  static Result<std::unique_ptr<OutputStreams>> Start(BackendLink& link, const std::string& agentID,
                                                      UniqueFd stdoutPipe, UniqueFd stderrPipe);
  OutputStreams(const OutputStreams&) = delete;
  OutputStreams& operator=(const OutputStreams&) = delete;
  // Raises the child's end and joins both tasks: they end once they handed over what their pipes hold.
  ~OutputStreams();

  // The child was collected: each stream reads what its pipe holds now, sends it and ends.
  void ChildEnded();

  // Waits for both streams to end after ChildEnded. Reading what the pipes hold is quick; handing it over
  // waits while the link restores a connection or the backend reads slowly, and the link bounds both.
  void WaitForEnd();

 private:
  explicit OutputStreams(UniqueFd wakeUp);
  void StreamEnded();

  ChildEndSignal childEnded_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;  // guarded by mutex_
  std::thread tasks_[2];
};

// The body of a streaming task: reads fd, which must not block, to its end (or, after childEnded, what it
// holds then) and hands each line to link as an event of kind streamType ("stdout" or "stderr"); a line over
// the limit goes in pieces (LineSplitter). A send that fails is logged with "write" and the next line goes on.
void ScannerWorker(BackendLink& link, const std::string& agentID, const std::string& streamType, int fd,
                   const ChildEndSignal& childEnded);

}  // namespace velto
