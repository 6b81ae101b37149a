#include "backend/backend_link.hpp"

#include <algorithm>
#include <utility>

#include "backend/backend.hpp"
#include "backend/link_metrics.hpp"
#include "base/json_encoder.hpp"
#include "base/log.hpp"
#include "base/start_thread.hpp"

namespace velto {

namespace {

// What the health and metrics listener reads of the link.
void ShowHeld(std::size_t bytes) { LinkCounters().heldBytes.store(bytes, std::memory_order_relaxed); }
// A stopping agent stays stopping whatever its connection does.
void ShowBroken() {
  int connected = static_cast<int>(LinkHealth::kConnected);
  if (LinkCounters().linkHealth.compare_exchange_strong(connected, static_cast<int>(LinkHealth::kReconnecting))) {
    LinkCounters().reconnectingSinceMs.store(UnixMillisecondsNow(), std::memory_order_relaxed);
  }
}
void ShowConnected() {
  int reconnecting = static_cast<int>(LinkHealth::kReconnecting);
  LinkCounters().linkHealth.compare_exchange_strong(reconnecting, static_cast<int>(LinkHealth::kConnected));
}

std::unexpected<Error> Stopped() { return Fail("backend link: stopped"); }

// Run events written between two questions to the kernel about what the peer acknowledged: rare enough to
// cost nothing per message, often enough that what is kept for a resend stays small.
constexpr std::size_t kTrimEvery = 64 << 10;
// How soon the kernel is asked again while senders wait for room that only acknowledgements can free.
constexpr auto kAcknowledgementPoll = std::chrono::milliseconds(20);
// Run output unacknowledged past which the peer counts as behind and a tick waits: above what a fast peer
// leaves between two questions to the kernel.
constexpr std::size_t kPeerBehind = 2 * kTrimEvery;

}  // namespace

void AcknowledgementMark::Tell() const {
  if (!reached) return;
  std::uint64_t was = reached->load(std::memory_order_relaxed);
  while (was < position && !reached->compare_exchange_weak(was, position, std::memory_order_relaxed)) {
  }
}

BackendLink::Debt& BackendLink::Debt::operator=(Debt&& other) noexcept {
  if (this != &other) {
    const Debt settled(std::move(*this));
    link_ = std::exchange(other.link_, nullptr);
  }
  return *this;
}

BackendLink::Debt::~Debt() {
  if (link_ == nullptr) return;
  MutexLock lock(link_->mutex_);
  --link_->runsOwed_;
}

Result<std::unique_ptr<BackendLink>> BackendLink::Open(const SharedConfig& config, const Map& info,
                                                       const BackendTiming& timing) {
  VELTO_TRY_ASSIGN(Connection conn, ConnectToBackend(config.Snapshot(), info, timing));
  VELTO_TRY(SendMessageToBackend(conn, info));
  return std::make_unique<BackendLink>(config, std::move(conn), timing);
}

BackendLink::BackendLink(const SharedConfig& config, Connection conn, const BackendTiming& timing)
    : config_(config), timing_(timing), conn_(std::move(conn)) {
  // The link is made as the agent starts, which a thread that the system refuses ends.
  auto writer = StartThread("the link's writer", [this] { WriteLoop(); });
  if (!writer) VELTO_FATAL("{}", writer.error().text);
  writer_ = std::move(*writer);
}

BackendLink::~BackendLink() {
  Connection conn;
  {
    MutexLock lock(mutex_);
    state_ = State::kStopped;
    conn = conn_;
  }
  wake_.notify_all();
  turn_.notify_all();
  room_.notify_all();
  connected_.notify_all();
  replaced_.notify_all();
  written_.notify_all();
  // Ends a write or read in flight on it.
  static_cast<void>(conn->CloseNetwork());
  writer_.join();
}

BackendLink::Debt BackendLink::Owe() {
  MutexLock lock(mutex_);
  ++runsOwed_;
  return Debt(this);
}

std::size_t BackendLink::RunsOwed() const {
  MutexLock lock(mutex_);
  return runsOwed_;
}

Status BackendLink::Send(const Map& event, WhenFull whenFull, AcknowledgementMark acknowledged,
                         WhenWritten written) {
  VELTO_TRY_ASSIGN(std::string text, EncodeJson(event));
  // The encoder reserves room for a telemetry message; a short line's event would keep it all while it is
  // held, waiting or unacknowledged.
  if (text.capacity() > 2 * text.size()) text.shrink_to_fit();
  MutexLock lock(mutex_);
  if (whenFull == WhenFull::kWait && heldBytes_ >= kQueueBound) {
    ++roomWaiters_;
    Wake();  // the writer asks the kernel for acknowledgements while senders wait
    while (state_ != State::kStopped && heldBytes_ >= kQueueBound) mutex_.Wait(room_);
    --roomWaiters_;
  }
  if (state_ == State::kStopped) return Stopped();
  HeldMark mark = acknowledged.reached ? std::make_unique<const AcknowledgementMark>(std::move(acknowledged)) : nullptr;
  // A sender that may wait writes at once when nothing else is written or waits; one that must not wait
  // (a write can block while the backend reads slowly) always leaves the write to the writer.
  const Inline outcome = whenFull == WhenFull::kWait ? WriteInline(text, Kept::kYes, &mark) : Inline::kNotTried;
  if (outcome == Inline::kWritten) {
    lock.Unlock();
    if (written) written();
    return {};
  }
  heldBytes_ += text.capacity();
  ShowHeld(heldBytes_);
  // What was handed over while the write was tried came after it.
  if (outcome == Inline::kFailed) {
    queue_.push_front({std::move(text), false, std::move(mark), std::move(written)});
  } else {
    queue_.push_back({std::move(text), false, std::move(mark), std::move(written)});
  }
  Wake();
  return {};
}

Status BackendLink::SendTelemetry(const Map& sysInfo) {
  VELTO_TRY_ASSIGN(std::string text, EncodeJson(sysInfo));
  Map query = QueryInfo(sysInfo);
  MutexLock lock(mutex_);
  if (state_ == State::kStopped) return Stopped();
  telemetryInfo_ = std::move(query);
  telemetryText_ = std::move(text);
  ++telemetryVersion_;
  if (telemetryQueued_) {
    // A tick that comes while this one waits takes its place.
    Wake();
    return {};
  }
  // Written here only when the socket takes it at once, so that the main loop never waits on the backend.
  const bool mayWriteHere = state_ == State::kOpen && !writing_ && queue_.empty() &&
                            unacknowledgedBytes_ < kPeerBehind && conn_->Writable();
  const Inline outcome = mayWriteHere ? WriteInline(telemetryText_, Kept::kNo) : Inline::kNotTried;
  if (outcome != Inline::kWritten) {
    if (outcome == Inline::kFailed) {
      queue_.push_front({{}, true});
    } else {
      queue_.push_back({{}, true});
    }
    telemetryQueued_ = true;
  }
  Wake();
  return {};
}

BackendLink::Inline BackendLink::WriteInline(std::string& text, Kept kept, HeldMark* acknowledged) {
  if (writing_ || !queue_.empty() || state_ != State::kOpen) return Inline::kNotTried;
  writing_ = true;
  const Connection conn = conn_;
  // text stays as it is meanwhile: the telemetry's changes only on the main loop's thread, which is this one.
  mutex_.Unlock();
  const Status written = conn->WriteText(text);
  if (written) LinkCounters().CountWritten(text.size());
  mutex_.Lock();
  Inline outcome = Inline::kWritten;
  if (!written) {
    Break(conn, Side::kWrite);
    outcome = Inline::kFailed;
  } else if (kept == Kept::kYes) {
    KeepUntilAcknowledged(conn, std::move(text), acknowledged != nullptr ? std::move(*acknowledged) : nullptr);
  } else if (!unacknowledged_.empty()) {
    // Each tick lets go of what was acknowledged since the last.
    TrimAcknowledged(conn);
  }
  ReleaseTurn();
  return outcome;
}

void BackendLink::KeepUntilAcknowledged(const Connection& conn, std::string text, HeldMark acknowledged) {
  heldBytes_ += text.capacity();
  ShowHeld(heldBytes_);
  writtenSinceTrim_ += text.size();
  unacknowledgedBytes_ += text.size();
  unacknowledged_.push_back({std::move(text), conn->WrittenThrough(), std::move(acknowledged)});
  if (writtenSinceTrim_ >= kTrimEvery) TrimAcknowledged(conn);
}

void BackendLink::TrimAcknowledged(const Connection& conn) {
  writtenSinceTrim_ = 0;
  mutex_.Unlock();
  const std::optional<std::uint64_t> acknowledged = conn->Acknowledged();
  mutex_.Lock();
  if (acknowledged) DropAcknowledged(*acknowledged);
}

void BackendLink::DropAcknowledged(std::uint64_t acknowledged) {
  while (!unacknowledged_.empty() && unacknowledged_.front().end <= acknowledged) {
    if (unacknowledged_.front().acknowledged) unacknowledged_.front().acknowledged->Tell();
    acknowledgedBytes_ += unacknowledged_.front().text.size();
    unacknowledgedBytes_ -= unacknowledged_.front().text.size();
    heldBytes_ -= unacknowledged_.front().text.capacity();
    unacknowledged_.pop_front();
  }
  ShowHeld(heldBytes_);
  // Waiters may wait for less than the queue's bound.
  if (roomWaiters_ > 0) room_.notify_all();
}

void BackendLink::Break(const Connection& conn, Side side) {
  if (conn != conn_) return;
  (side == Side::kWrite ? writeFailed_ : readFailed_) = true;
  if (state_ == State::kOpen) state_ = State::kBroken;
  ShowBroken();
  Wake();
}

bool BackendLink::Install(const Connection& fresh) {
  {
    MutexLock lock(mutex_);
    if (Leaving()) {
      static_cast<void>(fresh->CloseNetwork());
      return false;
    }
    conn_ = fresh;
    writeFailed_ = false;
    readFailed_ = false;
    writtenSinceTrim_ = 0;
    // A replacement asked for meanwhile is still to be made.
    if (state_ == State::kBroken || (state_ == State::kReplacing && !replaceInfo_)) state_ = State::kOpen;
    ShowConnected();
    Wake();
  }
  connected_.notify_all();
  return true;
}

bool BackendLink::AwaitingAcknowledgements() const {
  return !writing_ && state_ == State::kOpen && !unacknowledged_.empty() && (roomWaiters_ > 0 || TelemetryHeld());
}

bool BackendLink::TelemetryHeld() const {
  return !queue_.empty() && queue_.front().telemetry && unacknowledgedBytes_ >= kPeerBehind;
}

bool BackendLink::WriterHasWork() const {
  switch (state_) {
    case State::kOpen: return !queue_.empty() && !TelemetryHeld();
    case State::kBroken: return telemetryQueued_;
    case State::kReplacing: return replaceInfo_.has_value();
    case State::kClosing:
    case State::kStopped: return false;
  }
  return false;
}

void BackendLink::ReleaseTurn() {
  writing_ = false;
  turn_.notify_all();
  Wake();
}

void BackendLink::Wake() {
  if (writerWaiting_ && (state_ == State::kStopped || (!writing_ && WriterHasWork()) || AwaitingAcknowledgements())) {
    wake_.notify_one();
  }
  if (queue_.empty() && !writing_) written_.notify_all();
}

Result<std::string> BackendLink::Read() {
  MutexLock lock(mutex_);
  // The message that the last call returned has been handled.
  handling_ = false;
  handled_.notify_all();
  for (;;) {
    while (readFailed_ && state_ != State::kStopped) mutex_.Wait(connected_);
    if (state_ == State::kStopped) return Stopped();
    const Connection conn = conn_;
    lock.Unlock();
    auto message = conn->Read();
    lock.Lock();
    if (!message) {
      // A connection that can't be read is gone for writing too; the next tick reconnects.
      Break(conn, Side::kRead);
      return message;
    }
    if (!readingEnded_) {
      handling_ = true;
      return message;
    }
    // The read stays pending, so that the backend's close is still answered.
    VELTO_LOG("Dropped a message of {} bytes from the backend: it came after the close was decided",
              message->size());
  }
}

bool BackendLink::EndReadingIf(const std::function<bool()>& nothingOwed, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (handling_) {
    if (!mutex_.WaitUntil(handled_, deadline)) break;
  }
  if (!handling_ && !nothingOwed()) return false;
  readingEnded_ = true;
  return true;
}

Status BackendLink::Replace(const Map& info) {
  MutexLock lock(mutex_);
  if (state_ == State::kStopped) return Stopped();
  if (state_ != State::kClosing) {
    replaceInfo_ = info;
    replaceResult_.reset();
    state_ = State::kReplacing;
    Wake();
  }
  // Once the link is closing, the process is about to end: no outcome is reported, so that the caller can't
  // end it otherwise.
  while (!(replaceResult_.has_value() && state_ != State::kClosing) && state_ != State::kStopped) {
    mutex_.Wait(replaced_);
  }
  if (state_ == State::kStopped) return Stopped();
  return *std::exchange(replaceResult_, std::nullopt);
}

Status BackendLink::Disconnect() {
  MutexLock lock(mutex_);
  const State was = state_;
  if (was == State::kStopped) return Stopped();
  state_ = State::kClosing;
  Wake();
  if (was != State::kOpen) return Fail("the connection is being re-established");
  // The close never overlaps a write of the link's, which the connection forbids; the turn is kept, so that
  // nothing is written after the close.
  while (writing_ && state_ != State::kStopped) mutex_.Wait(turn_);
  if (state_ == State::kStopped) return Stopped();
  writing_ = true;
  const Connection conn = conn_;
  lock.Unlock();
  return DisconnectFromBackend(conn);
}

void BackendLink::CloseNetwork() {
  Connection conn;
  {
    MutexLock lock(mutex_);
    conn = conn_;
  }
  static_cast<void>(conn->CloseNetwork());
}

void BackendLink::LearnAcknowledged() {
  MutexLock lock(mutex_);
  if (writing_ || state_ != State::kOpen || unacknowledged_.empty()) return;
  writing_ = true;
  TrimAcknowledged(conn_);
  ReleaseTurn();
}

std::uint64_t BackendLink::AcknowledgedBytes() const {
  MutexLock lock(mutex_);
  return acknowledgedBytes_;
}

bool BackendLink::WaitForRoom(std::chrono::milliseconds timeout, std::size_t bound) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  if (heldBytes_ < bound || state_ == State::kStopped) return true;
  ++roomWaiters_;
  Wake();  // the writer asks the kernel for acknowledgements while senders wait
  while (heldBytes_ >= bound && state_ != State::kStopped && mutex_.WaitUntil(room_, deadline)) {
  }
  --roomWaiters_;
  return heldBytes_ < bound || state_ == State::kStopped;
}

bool BackendLink::WaitUntilWritten(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (!queue_.empty() || writing_) {
    if (!mutex_.WaitUntil(written_, deadline)) return queue_.empty() && !writing_;
  }
  return true;
}

void BackendLink::WriteLoop() {
  MutexLock lock(mutex_);
  for (;;) {
    if (state_ == State::kStopped) return;
    if (writing_ || !WriterHasWork()) {
      writerWaiting_ = true;
      if (!AwaitingAcknowledgements()) {
        mutex_.Wait(wake_);
        writerWaiting_ = false;
        continue;
      }
      // Senders are held for room that only acknowledgements can free: the kernel is asked again soon.
      const bool woken = mutex_.WaitFor(wake_, kAcknowledgementPoll);
      writerWaiting_ = false;
      if (woken || !AwaitingAcknowledgements()) continue;
      writing_ = true;
      TrimAcknowledged(conn_);
      ReleaseTurn();
      continue;
    }
    writing_ = true;

    if (state_ == State::kReplacing) {
      const Map info = std::move(*replaceInfo_);
      replaceInfo_.reset();
      lock.Unlock();
      Status result = ReplaceNow(info);
      lock.Lock();
      replaceResult_ = std::move(result);
      replaced_.notify_all();
      ReleaseTurn();
      continue;
    }

    if (state_ == State::kBroken) {
      // The waiting telemetry opens the new connection; its place in the queue goes.
      const Map info = telemetryInfo_;
      const std::string text = telemetryText_;
      queue_.erase(std::find_if(queue_.begin(), queue_.end(), [](const Waiting& w) { return w.telemetry; }));
      telemetryQueued_ = false;
      lock.Unlock();
      RestoreConnection(info, text);
      lock.Lock();
      ReleaseTurn();
      continue;
    }

    // The front stays in place while it is written (a deque keeps its elements where they are as others are
    // added, and only the turn's holder adds at the front), so that a failed write leaves it first for the
    // next connection.
    const Waiting& front = queue_.front();
    const std::uint64_t version = telemetryVersion_;
    const std::string telemetry = front.telemetry ? telemetryText_ : std::string();
    const std::string& text = front.telemetry ? telemetry : front.text;
    const Connection conn = conn_;
    lock.Unlock();
    const Status written = conn->WriteText(text);
    if (written) LinkCounters().CountWritten(text.size());
    lock.Lock();
    WhenWritten followed;
    if (!written) {
      Break(conn, Side::kWrite);
    } else if (!front.telemetry) {
      std::string done = std::move(queue_.front().text);
      HeldMark acknowledged = std::move(queue_.front().acknowledged);
      followed = std::move(queue_.front().written);
      queue_.pop_front();
      heldBytes_ -= done.capacity();
      KeepUntilAcknowledged(conn, std::move(done), std::move(acknowledged));
    } else {
      // Unless a newer tick took the place while this one was written, which then goes next.
      if (version == telemetryVersion_) {
        queue_.pop_front();
        telemetryQueued_ = false;
      }
      // Each tick lets go of what was acknowledged since the last.
      if (!unacknowledged_.empty()) TrimAcknowledged(conn);
    }
    ReleaseTurn();
    if (followed) {
      lock.Unlock();
      followed();
      lock.Lock();
    }
  }
}

void BackendLink::RetireCurrent() {
  Connection old;
  WebSocket::Ending ending = WebSocket::Ending::kOrderly;
  {
    MutexLock lock(mutex_);
    old = conn_;
    if (writeFailed_) ending = WebSocket::Ending::kAtOnce;
  }
  const std::optional<std::uint64_t> acknowledged = old->Retire(ending);
  MutexLock lock(mutex_);
  // Without the kernel's count, all of them go again.
  if (acknowledged) DropAcknowledged(*acknowledged);
  if (!unacknowledged_.empty()) {
    VELTO_LOG("Sending again {} messages that the backend's TCP did not acknowledge", unacknowledged_.size());
  }
  // In their order, before everything handed over after them.
  for (auto again = unacknowledged_.rbegin(); again != unacknowledged_.rend(); ++again) {
    queue_.push_front({std::move(again->text), false, std::move(again->acknowledged)});
  }
  unacknowledged_.clear();
  unacknowledgedBytes_ = 0;
}

void BackendLink::RestoreConnection(const Map& info, const std::string& firstText) {
  RetireCurrent();
  auto fresh = ConnectWithBackOff(config_.Snapshot(), info, timing_, [this] { return RunsOwed(); });
  if (!fresh) {
    MutexLock lock(mutex_);
    if (Leaving()) return;
    VELTO_FATAL("Failed sending message to backend:{}", fresh.error().text);
  }
  if (!Install(*fresh)) return;
  VELTO_LOG("Reconnected to backend successfully");
  LinkCounters().reconnections.fetch_add(1, std::memory_order_relaxed);
  if (timing_.reconnecting) timing_.reconnecting({0, {}, RunsOwed()});
  if (auto sent = (*fresh)->WriteText(firstText); sent) {
    LinkCounters().CountWritten(firstText.size());
  } else {
    MutexLock lock(mutex_);
    if (Leaving()) return;
    if (runsOwed_ == 0) VELTO_FATAL("Failed sending message to backend:{}", sent.error().text);
    // Owing the backend, the link tries again at the next tick.
    Break(*fresh, Side::kWrite);
  }
}

Status BackendLink::ReplaceNow(const Map& info) {
  RetireCurrent();
  auto fresh = ConnectToBackend(config_.Snapshot(), info, timing_);
  // A refusal is the backend's answer to the new parameters, which trying again would only repeat: it goes
  // back to the caller at once, and the link stays to be replaced (no tick reconnects with what was refused)
  // until the caller asks again, with parameters that the backend took before.
  const bool refused = !fresh && fresh.error().IsRefused();
  if (!fresh && !refused && RunsOwed() > 0) {
    fresh = ConnectWithBackOff(config_.Snapshot(), info, timing_, [this] { return RunsOwed(); });
  }
  if (!fresh) {
    MutexLock lock(mutex_);
    if (state_ == State::kReplacing && !refused) state_ = State::kBroken;
    return std::unexpected(fresh.error());
  }
  if (!Install(*fresh)) return Stopped();
  if (auto sent = SendMessageToBackend(*fresh, info); !sent) {
    MutexLock lock(mutex_);
    Break(*fresh, Side::kWrite);
    return sent;
  }
  return {};
}

}  // namespace velto
