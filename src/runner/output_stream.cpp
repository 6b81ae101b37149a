#include "runner/output_stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <system_error>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "runner/line_splitter.hpp"
#include "runner/run_events.hpp"

namespace velto {

namespace {

// Hands each line to the link, waiting while its queue is full; a failed send is logged and the stream goes on.
class LineSender {
 public:
  LineSender(BackendLink& link, const std::string& agentID, const std::string& streamType)
      : link_(link),
        agentID_(agentID),
        streamType_(streamType),
        kind_(streamType == "process:stderr" ? RunEventKind::kStderr : RunEventKind::kStdout) {}
  void operator()(std::string_view line) const {
    if (auto sent = link_.Send(OutputEvent(streamType_, agentID_, line), BackendLink::WhenFull::kWait); !sent) {
      VELTO_LOG("write {}", sent.error().text);
      return;
    }
    Metrics().outputLines.fetch_add(1, std::memory_order_relaxed);
    Metrics().Count(kind_);
  }

 private:
  BackendLink& link_;
  const std::string& agentID_;
  const std::string& streamType_;
  const RunEventKind kind_;
};

}  // namespace

void ChildEndSignal::Raise() {
  raised.store(true);
  const std::uint64_t one = 1;
  // The counter is never read, so the descriptor stays readable for both streams; a write can fail only
  // when the counter is full, and then the descriptor is readable already.
  [[maybe_unused]] const ssize_t written = ::write(fd.Get(), &one, sizeof one);
}

OutputStreams::OutputStreams(UniqueFd wakeUp) { childEnded_.fd = std::move(wakeUp); }

OutputStreams::~OutputStreams() {
  ChildEnded();
  for (std::thread& task : tasks_) {
    if (task.joinable()) task.join();
  }
}

Result<std::unique_ptr<OutputStreams>> OutputStreams::Start(BackendLink& link, const std::string& agentID,
                                                            UniqueFd stdoutPipe, UniqueFd stderrPipe) {
  UniqueFd wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeUp) return FailErrno("eventfd", errno);
  std::unique_ptr<OutputStreams> streams(new OutputStreams(std::move(wakeUp)));
  OutputStreams* self = streams.get();
  const std::pair<const char*, UniqueFd*> pipes[] = {{"stdout", &stdoutPipe}, {"stderr", &stderrPipe}};
  for (std::size_t i = 0; i < std::size(pipes); ++i) {
    std::lock_guard lock(self->mutex_);
    try {
      self->tasks_[i] = std::thread([self, &link, agentID, streamType = std::string(pipes[i].first),
                                     fd = std::move(*pipes[i].second)] {
        ScannerWorker(link, agentID, streamType, fd.Get(), self->childEnded_);
        self->StreamEnded();
      });
    } catch (const std::system_error& error) {
      // The destructor ends and joins a stream that did start.
      return Fail(fmt::format("start output stream: {}", error.what()));
    }
    ++self->running_;
  }
  return streams;
}

void OutputStreams::ChildEnded() { childEnded_.Raise(); }

void OutputStreams::WaitForEnd() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

void OutputStreams::StreamEnded() {
  std::lock_guard lock(mutex_);
  --running_;
  ended_.notify_all();
}

void ScannerWorker(BackendLink& link, const std::string& agentID, const std::string& streamType, int fd,
                   const ChildEndSignal& childEnded) {
  LineSplitter splitter;
  const LineSender send(link, agentID, streamType);
  // Past the child's end, only what the pipe held at that moment is read.
  bool draining = false;
  int drainLeft = 0;
  for (;;) {
    if (!draining && childEnded.raised.load()) {
      draining = true;
      if (::ioctl(fd, FIONREAD, &drainLeft) != 0) drainLeft = 0;
    }
    if (draining && drainLeft <= 0) break;
    std::size_t room = splitter.ReadRoom();
    if (draining) room = std::min(room, static_cast<std::size_t>(drainLeft));
    const ssize_t got = ::read(fd, splitter.ReadPlace(), room);
    if (got > 0) {
      if (draining) drainLeft -= static_cast<int>(got);
      splitter.Commit(static_cast<std::size_t>(got), send);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || draining) break;
    pollfd events[] = {{fd, POLLIN, 0}, {childEnded.fd.Get(), POLLIN, 0}};
    if (::poll(events, 2, -1) < 0 && errno != EINTR) break;
  }
  splitter.Finish(send);
}

}  // namespace velto
