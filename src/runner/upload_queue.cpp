#include "runner/upload_queue.hpp"

#include "base/start_thread.hpp"

namespace velto {

Result<std::unique_ptr<UploadQueue>> UploadQueue::Start(std::size_t workers, std::size_t waitingMax) {
  std::unique_ptr<UploadQueue> queue(new UploadQueue(waitingMax));
  for (std::size_t i = 0; i < workers; ++i) {
    // The threads started so far end with the queue.
    VELTO_TRY_ASSIGN(std::thread worker, StartThread("an upload thread", [self = queue.get()] { self->Work(); }));
    queue->workers_.push_back(std::move(worker));
  }
  return queue;
}

UploadQueue::~UploadQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void UploadQueue::Submit(Task task) {
  {
    MutexLock lock(mutex_);
    while (waiting_.size() >= waitingMax_ && !stopping_) mutex_.Wait(changed_);
    waiting_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void UploadQueue::Hold() {
  MutexLock lock(mutex_);
  held_ = true;
}

void UploadQueue::Work() {
  for (;;) {
    Task task;
    {
      MutexLock lock(mutex_);
      while ((waiting_.empty() || held_) && !stopping_) mutex_.Wait(changed_);
      if (stopping_) return;
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Room for a waiting Submit.
    changed_.notify_all();
    task();
  }
}

}  // namespace velto
