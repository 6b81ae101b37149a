#include "backend/backend_link.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/link_metrics.hpp"
#include "base/json_encoder.hpp"
#include "base/log.hpp"
#include "base/start_thread.hpp"

namespace velto {

namespace {

// What the health and metrics listener reads of the link. A stopping agent stays stopping whatever its
// connection does.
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

// How soon the kernel is asked again while senders wait for room that only acknowledgements can free.
constexpr auto kAcknowledgementPoll = std::chrono::milliseconds(20);

}  // namespace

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
    Become(State::kStopped);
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
  return Send(std::move(text), whenFull, std::move(acknowledged), std::move(written));
}

Status BackendLink::Send(std::string text, WhenFull whenFull, AcknowledgementMark acknowledged, WhenWritten written,
                         Then then) {
  MutexLock lock(mutex_);
  if (whenFull == WhenFull::kWait) AwaitRoom(kQueueBound, std::nullopt);
  if (state_ == State::kStopped) return Stopped();
  // A sender that may wait writes at once when nothing else is written or waits; one that must not wait
  // (a write can block while the backend reads slowly) always leaves the write to the writer.
  const bool writeHere = whenFull == WhenFull::kWait && MayWriteHere();
  outbox_.Queue(std::move(text), std::move(acknowledged), std::move(written));
  // The writer would take it alone; the sender's WriteWaiting takes it with those that follow.
  if (then == Then::kMoreFollow) return {};
  if (!writeHere) {
    Wake();
    return {};
  }
  if (const WhenWritten followed = WriteFirstHere()) {
    lock.Unlock();
    followed();
  }
  return {};
}

void BackendLink::WriteWaiting() {
  MutexLock lock(mutex_);
  while (!writing_ && state_ == State::kOpen && outbox_.HasWaiting() && !outbox_.TelemetryHeld()) {
    if (const WhenWritten followed = WriteFirstHere()) {
      lock.Unlock();
      followed();
      lock.Lock();
    }
  }
  Wake();
}

Status BackendLink::SendTelemetry(const Map& sysInfo) {
  VELTO_TRY_ASSIGN(std::string text, EncodeJson(sysInfo));
  Map query = QueryInfo(sysInfo);
  MutexLock lock(mutex_);
  if (state_ == State::kStopped) return Stopped();
  // Written here only when the socket takes it at once, so that the main loop never waits on the backend.
  const bool writeHere = MayWriteHere() && !outbox_.PeerBehind() && conn_->Writable();
  outbox_.QueueTelemetry(std::move(query), std::move(text));
  // A telemetry message has nothing that follows it.
  if (writeHere) static_cast<void>(WriteFirstHere());
  Wake();
  return {};
}

bool BackendLink::MayWriteHere() const { return !writing_ && !outbox_.HasWaiting() && state_ == State::kOpen; }

BackendLink::WhenWritten BackendLink::WriteFirstHere() {
  writing_ = true;
  WhenWritten followed = WriteFirst();
  ReleaseTurn();
  return followed;
}

BackendLink::WhenWritten BackendLink::WriteFirst() {
  const Connection conn = conn_;
  WhenWritten followed;
  // Run events that wait together go out together, with one system call where the socket takes them at once.
  std::vector<std::string_view> texts;
  outbox_.PeekEvents(texts);
  if (texts.size() > 1) {
    std::vector<std::uint64_t> ends(texts.size());
    std::size_t taken = 0;
    mutex_.Unlock();
    const Status written = conn->WriteTexts(texts, ends, taken);
    for (std::size_t i = 0; i < taken; ++i) LinkCounters().CountWritten(texts[i].size());
    mutex_.Lock();
    // What the kernel took whole is kept for its acknowledgement, as a single event's write would keep it; the
    // rest stays first for the next connection.
    const bool learn = outbox_.EventsWritten(taken, ends, followed);
    if (!written) {
      Break(conn, Side::kWrite);
    } else if (learn) {
      TrimAcknowledged(conn);
    }
    return followed;
  }
  // The first waiting stays in place while it is written, so that a failed write leaves it first for the
  // next connection.
  const Outbox::First first = outbox_.PeekFirst();
  if (WriteOne(conn, first.Text()) && outbox_.FirstWritten(first, conn->WrittenThrough(), followed)) {
    TrimAcknowledged(conn);
  }
  return followed;
}

Status BackendLink::WriteOne(const Connection& conn, const std::string& text) {
  mutex_.Unlock();
  Status written = conn->WriteText(text);
  if (written) LinkCounters().CountWritten(text.size());
  mutex_.Lock();
  if (!written) Break(conn, Side::kWrite);
  return written;
}

void BackendLink::TrimAcknowledged(const Connection& conn) {
  mutex_.Unlock();
  const std::optional<std::uint64_t> acknowledged = conn->Acknowledged();
  mutex_.Lock();
  outbox_.Learn(acknowledged);
  RoomMade();
}

void BackendLink::RoomMade() {
  if (roomWaiters_ > 0) room_.notify_all();
}

void BackendLink::Become(State next) {
  state_ = next;
  Wake();
}

void BackendLink::Break(const Connection& conn, Side side) {
  if (conn != conn_) return;
  (side == Side::kWrite ? writeFailed_ : readFailed_) = true;
  if (state_ == State::kOpen) Become(State::kBroken);
  ShowBroken();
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
    // A replacement asked for meanwhile is still to be made.
    if (state_ == State::kBroken || (state_ == State::kReplacing && !replaceInfo_)) Become(State::kOpen);
    ShowConnected();
  }
  connected_.notify_all();
  return true;
}

bool BackendLink::AwaitingAcknowledgements() const {
  return !writing_ && state_ == State::kOpen && outbox_.HasUnacknowledged() &&
         (roomWaiters_ > 0 || outbox_.TelemetryHeld());
}

bool BackendLink::WriterHasWork() const {
  switch (state_) {
    case State::kOpen: return outbox_.HasWaiting() && !outbox_.TelemetryHeld();
    case State::kBroken: return outbox_.TelemetryWaits();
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
  if (!outbox_.HasWaiting() && !writing_) written_.notify_all();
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
    Become(State::kReplacing);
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
  Become(State::kClosing);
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
  if (writing_ || state_ != State::kOpen || !outbox_.HasUnacknowledged()) return;
  writing_ = true;
  TrimAcknowledged(conn_);
  ReleaseTurn();
}

std::uint64_t BackendLink::AcknowledgedBytes() const {
  MutexLock lock(mutex_);
  return outbox_.AcknowledgedBytes();
}

bool BackendLink::WaitForRoom(std::chrono::milliseconds timeout, std::size_t bound) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  return AwaitRoom(bound, deadline);
}

bool BackendLink::AwaitRoom(std::size_t bound, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (outbox_.HeldBytes() >= bound && state_ != State::kStopped) {
    ++roomWaiters_;
    Wake();  // the writer asks the kernel for acknowledgements while senders wait
    for (bool waiting = true; waiting && outbox_.HeldBytes() >= bound && state_ != State::kStopped;) {
      if (deadline) {
        waiting = mutex_.WaitUntil(room_, *deadline);
      } else {
        mutex_.Wait(room_);
      }
    }
    --roomWaiters_;
  }
  return outbox_.HeldBytes() < bound || state_ == State::kStopped;
}

bool BackendLink::WaitUntilWritten(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (outbox_.HasWaiting() || writing_) {
    if (!mutex_.WaitUntil(written_, deadline)) return !outbox_.HasWaiting() && !writing_;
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
      const Outbox::Telemetry opening = outbox_.TakeTelemetry();
      lock.Unlock();
      RestoreConnection(opening.query, opening.text);
      lock.Lock();
      ReleaseTurn();
      continue;
    }

    const WhenWritten followed = WriteFirst();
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
  if (const std::size_t again = outbox_.Resend(acknowledged); again > 0) {
    VELTO_LOG("Sending again {} messages that the backend's TCP did not acknowledge", again);
  }
  RoomMade();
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
  MutexLock lock(mutex_);
  // Owing the backend, the link tries again at the next tick, the failed write having marked it broken.
  if (auto sent = WriteOne(*fresh, firstText); !sent && !Leaving() && runsOwed_ == 0) {
    VELTO_FATAL("Failed sending message to backend:{}", sent.error().text);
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
    if (state_ == State::kReplacing && !refused) Become(State::kBroken);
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
