// UploadQueue carries out the runs' uploads on a small, fixed set of threads that the agent starts before it
// takes any job, in the order in which they were handed in. A run's end then needs no thread of its own, which
// a task limit that the jobs share with the agent could refuse, and no upload holds up the thread that hands
// it in (the relay, or the receive loop after a failed start). A few go on side by side, so that an upload
// that waits out an outage or a slow backend holds up only the ones behind it. An upload that must follow its
// run's final event is handed in held, and released once the link has written that event: it waits in the
// queue, not on a thread. Submit may be called from any thread; tasks run on the queue's threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace velto {

class UploadQueue {
 public:
  using Task = std::function<void()>;
  // Lets a held task be taken. Never waits; calling it again, or after the queue's end, does nothing.
  using Release = std::function<void()>;

  // Uploads that go on at once.
  static constexpr std::size_t kWorkers = 4;
  // Uploads that may wait for a thread, held ones among them; far above the runs that end within an upload's
  // time, and a bound on what a burst of ends makes the queue hold.
  static constexpr std::size_t kWaitingMax = 256;

  // Starts the threads; the system's words when it refuses one.
  static Result<std::unique_ptr<UploadQueue>> Start(std::size_t workers = kWorkers,
                                                    std::size_t waitingMax = kWaitingMax);
  // Lets every thread finish the task it carries out, drops the ones still waiting, and joins them (tests).
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // Queues task behind those handed in before. While waitingMax tasks wait already, waits for room: the
  // caller is held up only when uploads fall that far behind.
  void Submit(Task task) { static_cast<void>(Queue(std::move(task), false)); }
  // Queues task as Submit does, but no thread takes it until the release is called; meanwhile it holds up
  // none of the tasks behind it.
  Release SubmitHeld(Task task) { return Queue(std::move(task), true); }

  // From now on no task starts: those being carried out finish, the others wait for the process's end. For
  // a stop at once, so that a run that ends meanwhile keeps its record, and the next start sends its end.
  void Hold();

 private:
  struct State;
  explicit UploadQueue(std::size_t waitingMax);
  Release Queue(Task task, bool held);

  // Shared with the releases, which may outlive the queue.
  const std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace velto
