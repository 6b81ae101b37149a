#include "backend/backend_link.hpp"

#include <algorithm>
#include <utility>

#include "base/json_encoder.hpp"
#include "base/log.hpp"

namespace velto {

namespace {

std::unexpected<Error> Stopped() { return Fail("backend link: stopped"); }

}  // namespace

BackendLink::BackendLink(const SharedConfig& config, Connection conn, const BackendTiming& timing)
    : config_(config), timing_(timing), conn_(std::move(conn)), writer_([this] { WriteLoop(); }) {}

BackendLink::~BackendLink() {
  Connection conn;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    conn = conn_;
  }
  wake_.notify_all();
  room_.notify_all();
  connected_.notify_all();
  replaced_.notify_all();
  written_.notify_all();
  // Ends a write or read in flight on it.
  static_cast<void>(conn->CloseNetwork());
  writer_.join();
}

Status BackendLink::Send(const Map& event, WhenFull whenFull) {
  VELTO_TRY_ASSIGN(std::string text, EncodeJson(event));
  std::unique_lock lock(mutex_);
  if (whenFull == WhenFull::kWait && queuedBytes_ >= kQueueBound && !stopping_) {
    ++roomWaiters_;
    room_.wait(lock, [this] { return queuedBytes_ < kQueueBound || stopping_; });
    --roomWaiters_;
  }
  if (stopping_) return Stopped();
  // A sender that may wait writes at once when nothing else is written or waits; one that must not wait
  // (a write can block while the backend reads slowly) always leaves the write to the writer.
  const Inline outcome = whenFull == WhenFull::kWait ? WriteInline(lock, text) : Inline::kNotTried;
  if (outcome != Inline::kWritten) {
    // The encoder reserves room for a telemetry message; a short line's event would keep it all while it
    // waits.
    if (text.capacity() > 2 * text.size()) text.shrink_to_fit();
    queuedBytes_ += text.capacity();
    // What was handed over while the write was tried came after it.
    if (outcome == Inline::kFailed) {
      queue_.push_front({std::move(text), false});
    } else {
      queue_.push_back({std::move(text), false});
    }
  }
  WakeWriter();
  return {};
}

Status BackendLink::SendTelemetry(const Map& sysInfo) {
  VELTO_TRY_ASSIGN(std::string text, EncodeJson(sysInfo));
  Map query = QueryInfo(sysInfo);
  std::unique_lock lock(mutex_);
  if (stopping_) return Stopped();
  telemetryInfo_ = std::move(query);
  telemetryText_ = text;
  ++telemetryVersion_;
  if (!telemetryQueued_) {
    // A tick that comes while this one waits takes its place.
    switch (WriteInline(lock, text)) {
      case Inline::kWritten:
        break;
      case Inline::kFailed:
        queue_.push_front({{}, true});
        telemetryQueued_ = true;
        break;
      case Inline::kNotTried:
        queue_.push_back({{}, true});
        telemetryQueued_ = true;
        break;
    }
  }
  WakeWriter();
  return {};
}

BackendLink::Inline BackendLink::WriteInline(std::unique_lock<std::mutex>& lock, const std::string& text) {
  if (writing_ || !queue_.empty() || broken_ || closing_ || replaceInfo_) return Inline::kNotTried;
  writing_ = true;
  const Connection conn = conn_;
  lock.unlock();
  const Status written = conn->WriteText(text);
  lock.lock();
  writing_ = false;
  if (written) return Inline::kWritten;
  if (conn == conn_) broken_ = true;
  return Inline::kFailed;
}

void BackendLink::WakeWriter() {
  if (writing_) return;
  if (queue_.empty()) {
    written_.notify_all();
  } else if (writerWaiting_) {
    wake_.notify_one();
  }
}

Result<std::string> BackendLink::Read() {
  Connection conn;
  {
    std::unique_lock lock(mutex_);
    connected_.wait(lock, [this] { return !readFailed_ || stopping_; });
    if (stopping_) return Stopped();
    conn = conn_;
  }
  auto message = conn->Read();
  if (!message) {
    std::lock_guard lock(mutex_);
    // A connection that can't be read is gone for writing too; the next tick reconnects.
    if (conn == conn_) {
      readFailed_ = true;
      broken_ = true;
      wake_.notify_one();
    }
  }
  return message;
}

Status BackendLink::Replace(const Map& info) {
  std::unique_lock lock(mutex_);
  replaceInfo_ = info;
  replaceResult_.reset();
  wake_.notify_one();
  // Once the link is closing, the process is about to end: no outcome is reported, so that the caller can't
  // end it otherwise.
  replaced_.wait(lock, [this] { return (replaceResult_.has_value() && !closing_) || stopping_; });
  if (stopping_) return Stopped();
  return *std::exchange(replaceResult_, std::nullopt);
}

Status BackendLink::Disconnect() {
  Connection conn;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (broken_) return Fail("the connection is being re-established");
    conn = conn_;
  }
  return DisconnectFromBackend(conn);
}

void BackendLink::CloseNetwork() {
  Connection conn;
  {
    std::lock_guard lock(mutex_);
    conn = conn_;
  }
  static_cast<void>(conn->CloseNetwork());
}

bool BackendLink::WaitUntilWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
}

void BackendLink::WriteLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The writer holds writing_ from the wait's end to here.
    writing_ = false;
    if (queue_.empty()) written_.notify_all();
    writerWaiting_ = true;
    wake_.wait(lock, [this] {
      return stopping_ ||
             (!writing_ && !closing_ && (replaceInfo_ || (broken_ ? telemetryQueued_ : !queue_.empty())));
    });
    writerWaiting_ = false;
    if (stopping_) return;
    writing_ = true;

    if (replaceInfo_) {
      const Map info = std::move(*replaceInfo_);
      replaceInfo_.reset();
      lock.unlock();
      Status result = ReplaceNow(info);
      lock.lock();
      replaceResult_ = std::move(result);
      replaced_.notify_all();
      continue;
    }

    if (broken_) {
      // The waiting telemetry opens the new connection; its place in the queue goes.
      const Map info = telemetryInfo_;
      const std::string text = telemetryText_;
      queue_.erase(std::find_if(queue_.begin(), queue_.end(), [](const Waiting& w) { return w.telemetry; }));
      telemetryQueued_ = false;
      lock.unlock();
      RestoreConnection(info, text);
      lock.lock();
      continue;
    }

    // The front stays in place while it is written (a deque keeps its elements where they are as others are
    // added), so that a failed write leaves it first for the next connection.
    const Waiting& front = queue_.front();
    const std::uint64_t version = telemetryVersion_;
    const std::string telemetry = front.telemetry ? telemetryText_ : std::string();
    const std::string& text = front.telemetry ? telemetry : front.text;
    const Connection conn = conn_;
    lock.unlock();
    const Status written = conn->WriteText(text);
    lock.lock();
    if (!written) {
      if (conn == conn_) broken_ = true;
      continue;
    }
    if (!front.telemetry) {
      queuedBytes_ -= front.text.capacity();
      queue_.pop_front();
      if (roomWaiters_ > 0 && queuedBytes_ < kQueueBound) room_.notify_all();
    } else if (version == telemetryVersion_) {
      queue_.pop_front();
      telemetryQueued_ = false;
    }  // else a newer tick took the place while this one was written, and goes next
  }
}

void BackendLink::RestoreConnection(const Map& info, const std::string& firstText) {
  auto fresh = ConnectWithBackOff(config_.Snapshot(), info, timing_);
  if (!fresh) {
    std::lock_guard lock(mutex_);
    if (Leaving()) return;
    VELTO_FATAL("Failed sending message to backend:{}", fresh.error().text);
  }
  if (!Install(*fresh)) return;
  VELTO_LOG("Reconnected to backend successfully");
  if (timing_.reconnecting) timing_.reconnecting(0);
  if (auto sent = (*fresh)->WriteText(firstText); !sent) {
    std::lock_guard lock(mutex_);
    if (Leaving()) return;
    VELTO_FATAL("Failed sending message to backend:{}", sent.error().text);
  }
}

Status BackendLink::ReplaceNow(const Map& info) {
  Connection old;
  {
    std::lock_guard lock(mutex_);
    old = conn_;
    broken_ = true;
  }
  if (auto ended = old->Shutdown(); !ended) {
    VELTO_LOG("Failed to close connection: {}", ended.error().text);
    return ended;
  }
  VELTO_TRY_ASSIGN(Connection fresh, ConnectToBackend(config_.Snapshot(), info, timing_));
  if (!Install(fresh)) return Stopped();
  return SendMessageToBackend(fresh, info);
}

bool BackendLink::Install(const Connection& fresh) {
  Connection old;
  {
    std::lock_guard lock(mutex_);
    if (Leaving()) {
      static_cast<void>(fresh->CloseNetwork());
      return false;
    }
    old = std::exchange(conn_, fresh);
    broken_ = false;
    readFailed_ = false;
  }
  connected_.notify_all();
  // Ends a read still waiting on it, which the receive loop then reports.
  static_cast<void>(old->CloseNetwork());
  return true;
}

}  // namespace velto
