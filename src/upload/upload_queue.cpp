#include "upload/upload_queue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>

#include "base/mutex.hpp"
#include "base/start_thread.hpp"

namespace velto {

struct UploadQueue::State {
  explicit State(std::size_t max) : waitingMax(max) {}
  struct Waiting {
    Task task;
    std::uint64_t id = 0;
    bool held = false;
  };
  // The first task that a thread may take, or end.
  std::deque<Waiting>::iterator Next() VELTO_REQUIRES(mutex) {
    return std::ranges::find(waiting, false, &Waiting::held);
  }
  void Work();
  void Release(std::uint64_t id) VELTO_EXCLUDES(mutex);

  const std::size_t waitingMax;
  Mutex mutex;
  std::condition_variable changed;  // a task queued, released or taken, or the stop
  std::deque<Waiting> waiting VELTO_GUARDED_BY(mutex);
  std::uint64_t lastID VELTO_GUARDED_BY(mutex) = 0;
  bool stopping VELTO_GUARDED_BY(mutex) = false;
  bool holding VELTO_GUARDED_BY(mutex) = false;  // no task starts any more (Hold)
};

UploadQueue::UploadQueue(std::size_t waitingMax) : state_(std::make_shared<State>(waitingMax)) {}

Result<std::unique_ptr<UploadQueue>> UploadQueue::Start(std::size_t workers, std::size_t waitingMax) {
  std::unique_ptr<UploadQueue> queue(new UploadQueue(waitingMax));
  for (std::size_t i = 0; i < workers; ++i) {
    // The threads started so far end with the queue.
    VELTO_TRY_ASSIGN(std::thread worker,
                     StartThread("an upload thread", [state = queue->state_.get()] { state->Work(); }));
    queue->workers_.push_back(std::move(worker));
  }
  return queue;
}

UploadQueue::~UploadQueue() {
  std::deque<State::Waiting> dropped;
  {
    MutexLock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->waiting);
  }
  state_->changed.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

UploadQueue::Release UploadQueue::Queue(Task task, bool held) {
  State& state = *state_;
  std::uint64_t id = 0;
  {
    MutexLock lock(state.mutex);
    while (state.waiting.size() >= state.waitingMax && !state.stopping) state.mutex.Wait(state.changed);
    if (state.stopping) return [] {};
    id = ++state.lastID;
    state.waiting.push_back({std::move(task), id, held});
  }
  state.changed.notify_all();
  if (!held) return {};
  return [weak = std::weak_ptr<State>(state_), id] {
    if (auto alive = weak.lock()) alive->Release(id);
  };
}

void UploadQueue::Hold() {
  MutexLock lock(state_->mutex);
  state_->holding = true;
}

void UploadQueue::State::Release(std::uint64_t id) {
  {
    MutexLock lock(mutex);
    const auto found = std::ranges::find(waiting, id, &Waiting::id);
    if (found == waiting.end()) return;
    found->held = false;
  }
  changed.notify_all();
}

void UploadQueue::State::Work() {
  for (;;) {
    Task task;
    {
      MutexLock lock(mutex);
      while ((holding || Next() == waiting.end()) && !stopping) mutex.Wait(changed);
      if (stopping) return;
      const auto next = Next();
      task = std::move(next->task);
      waiting.erase(next);
    }
    // Room for a waiting Submit.
    changed.notify_all();
    task();
  }
}

}  // namespace velto
