// BackendLink is the agent's one link to the backend. It opens the first connection, owns the current one and
// writes every outgoing message, one at a time: telemetry, run events and the first message of each new
// connection. A writer thread of its own writes what had to wait, and restores connections; a run event whose
// sender may wait (WhenFull::kWait), handed over while nothing waits or is being written, is written at once
// on the sender's thread, and so is a tick's telemetry that the socket takes at once. Messages go out in the
// order they were handed over, through an ordered queue that outlives connections (the Outbox, outbox.hpp),
// so a message that could not be written, or that was handed over while no connection was up, goes out on
// the next connection, after the telemetry message that opens it. Telemetry never queues behind itself: a
// tick handed over while the previous one still waits takes its place; and while the peer has left more than
// a little run output unacknowledged (a backend that reads slowly, or not at all), a tick waits in its place
// rather than join the kernel's buffer, so that a stall ends with one catch-up tick, not a burst. Run events
// that wait together are written together, each a message of its own, their frames handed to the kernel in one
// go (WebSocket::WriteTexts): a sender that hands over many at once (Then::kMoreFollow, the relay with the lines
// of its turn) then writes them with WriteWaiting, at a system call for a few hundred lines rather than one each.
//
// Nothing is lost that the backend's TCP never acknowledged. Each run event written on a connection is kept
// until the peer's TCP has acknowledged its last byte (the kernel is asked now and then, not per message);
// when the connection ends, every event not acknowledged whole goes out again on the next one, in order,
// and nothing acknowledged goes twice. What the peer's kernel acknowledged and its program never read is
// beyond the link's knowledge.
//
// The link's state is one value, changed under its lock by Become alone, which wakes the writer when the new
// state gives it work, as does every release of the write turn:
//   kOpen       the connection is usable                    -> kBroken, kReplacing, kClosing, kStopped
//   kBroken     a write or the read failed on it            -> kOpen (reconnected), kReplacing, kClosing, kStopped
//   kReplacing  a command's new parameters need a new one   -> kOpen, kBroken (the replacement failed), kClosing,
//                                                              kStopped
//   kClosing    the close is on its way or written; nothing else is written or opened  -> kStopped
//   kStopped    the link is being destroyed (tests)
// Beside it the link keeps the write turn (one write, reconnection or replacement at a time, by whichever
// thread holds it), and which side of the current connection failed, which the next connection clears.
// A broken connection is restored at the next tick's telemetry, with the back-off schedule
// (ConnectWithBackOff), and that telemetry goes first. While a run is owed the backend (from its start until
// its upload has returned), the link never gives up; owing nothing, it ends the process with "Failed sending
// message to backend:" once the schedule's seven attempts failed. A connection is retired orderly (TCP's end
// after the last byte written, so that a reset discards nothing the kernel held) whenever its write side is
// sound, and at once otherwise.
//
// What waits in memory, or waits for its acknowledgement, is bounded by kQueueBound bytes of encoded run
// output; past that, senders that ask to wait (the relay of the runs' output, whose runs' keepers keep writing
// to disk meanwhile) block until the writer, or the peer's acknowledgements, made room. A run event may carry
// a mark that tells its sender how far the peer's TCP has acknowledged its output, so that what was taken can
// be given back.
//
// Threads: SendTelemetry by the main loop, which it never makes wait on the connection (only, briefly, on the
// link's lock); Read and Replace by the receive loop alone; Send, Owe, WaitForRoom, LearnAcknowledged and
// AcknowledgedBytes from any thread; EndReadingIf and Disconnect by the task that stops the agent;
// CloseNetwork from any thread. The link lives for the rest of the process; its destructor (for tests) stops
// the writer and wakes every waiting caller with an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "backend/backend_timing.hpp"
#include "backend/outbox.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "config/shared_config.hpp"

namespace velto {

class BackendLink {
 public:
  // Encoded run output that may be held, waiting or unacknowledged, before Send(kWait) blocks.
  static constexpr std::size_t kQueueBound = Outbox::kBound;

  // What a sender does when the queue is full.
  enum class WhenFull {
    kWait,   // blocks until the writer made room: a run's output lines
    kQueue,  // queues anyway: the few events of a run's start and end, which must not hold their sender
  };

  // A run owed the backend: while one is held, the link keeps reconnecting however long the backend stays
  // away. Move-only; the debt is settled when it is dropped.
  class Debt {
   public:
    Debt() = default;
    Debt(Debt&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}
    Debt& operator=(Debt&& other) noexcept;
    Debt(const Debt&) = delete;
    Debt& operator=(const Debt&) = delete;
    ~Debt();

   private:
    friend class BackendLink;
    explicit Debt(BackendLink* link) : link_(link) {}
    BackendLink* link_ = nullptr;
  };

  // Connects with the configuration and info, sends info as the first message and starts the writer; the
  // error of the connection or of that send otherwise.
  static Result<std::unique_ptr<BackendLink>> Open(const SharedConfig& config, const Map& info,
                                                   const BackendTiming& timing = ProductTiming());

  // Takes over conn, an open connection whose first telemetry message has gone out, and starts the writer;
  // a writer that the system refuses ends the process with a fatal log entry. Reconnections take their
  // parameters from config.
  BackendLink(const SharedConfig& config, Connection conn, const BackendTiming& timing = ProductTiming());
  ~BackendLink();
  BackendLink(const BackendLink&) = delete;
  BackendLink& operator=(const BackendLink&) = delete;

  // What follows a run event once it has been written on a connection (a run's upload follows its final
  // event): called once, on the thread that wrote it, with no lock of the link's held; it must not wait.
  using WhenWritten = Outbox::WhenWritten;

  // Whether a sender hands over more run events at once.
  enum class Then {
    kWrite,       // no: written at once, as the link's turn allows
    kMoreFollow,  // yes: it waits for the others, so that they go out together, until the sender's WriteWaiting
  };

  // Hands over one run event, its mark and what follows it. Fails only when it can't be encoded, or the link
  // has stopped; then written is never called.
  Status Send(const Map& event, WhenFull whenFull, AcknowledgementMark acknowledged = {}, WhenWritten written = {});
  // The same with the event's JSON text.
  Status Send(std::string text, WhenFull whenFull, AcknowledgementMark acknowledged = {}, WhenWritten written = {},
              Then then = Then::kWrite) VELTO_EXCLUDES(mutex_);
  // Writes what waits on the calling thread, unless something else is being written (then the writer sees to
  // it): for a sender that handed events over with kMoreFollow. May block on the socket, as Send(kWait) may.
  void WriteWaiting() VELTO_EXCLUDES(mutex_);

  // Hands over a tick's telemetry, which also gives the parameters of a reconnection. It is written at once
  // when nothing else is written or waits and the socket takes it without waiting, else by the writer: it
  // never waits on the connection. Fails only when it can't be encoded, or the link has stopped.
  Status SendTelemetry(const Map& sysInfo);

  // Reads one whole message from the current connection. After a failed read, the next call waits for the
  // connection that replaces the broken one. A failed read marks the connection broken. The message returned
  // is being handled until the next call; once the reading has ended (EndReadingIf), a message read is
  // dropped, with a log line, and the read goes on.
  Result<std::string> Read() VELTO_EXCLUDES(mutex_);

  // For a stop that closes the connection once nothing is owed: waits up to timeout until no message that
  // Read returned is being handled, then, if nothingOwed (called under the link's lock; it must take no lock
  // that is held while the link's is taken) says so, ends the reading, so that no message read from then on
  // is taken. Whether it ended the reading; it ends it anyway when the handling outlasts timeout.
  bool EndReadingIf(const std::function<bool()>& nothingOwed, std::chrono::milliseconds timeout)
      VELTO_EXCLUDES(mutex_);

  // Ends the current connection after what was written on it, opens a new one with the configuration as it
  // is now and sends info on it first; then what waited follows. Blocks until done. While a run is owed, a
  // new connection that can't be opened is tried again with the back-off schedule, unless the backend
  // refused it (Error::IsRefused): that fails at once, and the link waits, connecting with nothing, for the
  // next Replace. Fails, leaving the link without a usable connection, when the new one can't be opened or
  // info can't be sent on it. After Disconnect it waits for the process's end.
  Status Replace(const Map& info);

  // Writes the close message on the current connection once no write of the link's is in progress; nothing
  // is written after it, and no connection is opened any more. Fails at once while the connection is being
  // re-established. May block behind a write in progress.
  Status Disconnect();

  // Closes the current network connection at once.
  void CloseNetwork();

  // Asks the kernel now how far the peer has acknowledged what was written, and tells the marks it reached,
  // unless a write is in progress (whose holder asks soon anyway). For whoever keeps positions by the marks.
  void LearnAcknowledged() VELTO_EXCLUDES(mutex_);

  // How many bytes of run events the peer's TCP has acknowledged in all, as far as the link has learnt: the
  // backend's pace, for whoever shares out the room.
  std::uint64_t AcknowledgedBytes() const VELTO_EXCLUDES(mutex_);

  // Waits up to timeout until the link holds less than bound bytes of run output, so that a Send(kWait)
  // would not wait for room; whether it does.
  bool WaitForRoom(std::chrono::milliseconds timeout, std::size_t bound = kQueueBound) VELTO_EXCLUDES(mutex_);

  // Waits until everything handed over so far has been written (the queue is empty and no write is in
  // flight); false when that did not happen within timeout.
  bool WaitUntilWritten(std::chrono::milliseconds timeout);

  // A debt for a run, held from its start until its upload has returned.
  Debt Owe() VELTO_EXCLUDES(mutex_);
  // How many runs are owed.
  std::size_t RunsOwed() const VELTO_EXCLUDES(mutex_);

 private:
  enum class State { kOpen, kBroken, kReplacing, kClosing, kStopped };

  // The transitions: the one way state_ changes, with the wake rule.
  void Become(State next) VELTO_REQUIRES(mutex_);
  // Break is for a failure on conn, which may be one already replaced.
  enum class Side { kWrite, kRead };
  void Break(const Connection& conn, Side side) VELTO_REQUIRES(mutex_);
  // Installs fresh as the current connection, after the one it replaces was retired; false, with fresh
  // closed, once the link is closing.
  bool Install(const Connection& fresh) VELTO_EXCLUDES(mutex_);

  // Whether the link is closing or stopped, when a failure no longer ends the process.
  bool Leaving() const VELTO_REQUIRES(mutex_) { return state_ == State::kClosing || state_ == State::kStopped; }
  // Whether the writer has something to do in the current state.
  bool WriterHasWork() const VELTO_REQUIRES(mutex_);
  // Whether senders, or the telemetry's place, wait for what only the peer's acknowledgements can free.
  bool AwaitingAcknowledgements() const VELTO_REQUIRES(mutex_);
  // Gives the write turn back and wakes whoever waits for it.
  void ReleaseTurn() VELTO_REQUIRES(mutex_);
  // Wakes the writer when it has something to do, and WaitUntilWritten's callers once nothing waits.
  void Wake() VELTO_REQUIRES(mutex_);
  // Waits until the outbox holds less than bound or the link has stopped, or until deadline (none: for as
  // long as it takes); whether it does.
  bool AwaitRoom(std::size_t bound, std::optional<std::chrono::steady_clock::time_point> deadline)
      VELTO_REQUIRES(mutex_);

  void WriteLoop() VELTO_EXCLUDES(mutex_);
  // Whether a message handed over now may be written on the calling thread, which spares the hand-over to
  // the writer thread in the common case: nothing is being written or waits, and the connection is open.
  bool MayWriteHere() const VELTO_REQUIRES(mutex_);
  // Takes the write turn, writes the message just queued (WriteFirst) and gives the turn back; what follows
  // its write, to be called once mutex_ is let go.
  WhenWritten WriteFirstHere() VELTO_REQUIRES(mutex_);
  // By the write turn's holder: writes the first message waiting on the current connection; a run event is
  // then kept until it is acknowledged, a telemetry message is not. A failed write leaves it first and marks
  // the connection broken. What follows the write, to be called once the turn and mutex_ are let go.
  WhenWritten WriteFirst() VELTO_REQUIRES(mutex_);
  // By the write turn's holder: writes text as one message on conn, letting go of mutex_ meanwhile, and counts
  // it; a failed write marks conn broken. text must stay as it is until it returns.
  Status WriteOne(const Connection& conn, const std::string& text) VELTO_REQUIRES(mutex_);
  // By the write turn's holder: lets go of the events that conn's peer has acknowledged, and wakes senders
  // waiting for the room that made. Lets go of mutex_ while it asks the kernel.
  void TrimAcknowledged(const Connection& conn) VELTO_REQUIRES(mutex_);
  // Wakes the senders that wait for room, which may wait for less than the queue's bound.
  void RoomMade() VELTO_REQUIRES(mutex_);
  // By the write turn's holder: ends the current connection and puts every event of it that was not
  // acknowledged whole back in front of the queue.
  void RetireCurrent() VELTO_EXCLUDES(mutex_);

  void RestoreConnection(const Map& info, const std::string& firstText) VELTO_EXCLUDES(mutex_);
  Status ReplaceNow(const Map& info) VELTO_EXCLUDES(mutex_);

  const SharedConfig& config_;
  const BackendTiming timing_;

  mutable Mutex mutex_;
  std::condition_variable wake_;       // the writer
  std::condition_variable turn_;       // Disconnect, for the write turn
  std::condition_variable room_;       // senders waiting for room in the queue
  std::condition_variable connected_;  // the reader, after a failed read
  std::condition_variable replaced_;   // Replace's caller
  std::condition_variable written_;    // WaitUntilWritten's callers
  std::condition_variable handled_;    // EndReadingIf's caller, for the message being handled
  State state_ VELTO_GUARDED_BY(mutex_) = State::kOpen;
  Connection conn_ VELTO_GUARDED_BY(mutex_);
  bool writeFailed_ VELTO_GUARDED_BY(mutex_) = false;  // a write on conn_ failed
  bool readFailed_ VELTO_GUARDED_BY(mutex_) = false;   // conn_'s read failed
  Outbox outbox_ VELTO_GUARDED_BY(mutex_);
  int roomWaiters_ VELTO_GUARDED_BY(mutex_) = 0;
  // The write turn: a write, reconnection or replacement is in progress.
  bool writing_ VELTO_GUARDED_BY(mutex_) = false;
  bool writerWaiting_ VELTO_GUARDED_BY(mutex_) = false;  // the writer thread waits to be woken
  std::optional<Map> replaceInfo_ VELTO_GUARDED_BY(mutex_);
  std::optional<Status> replaceResult_ VELTO_GUARDED_BY(mutex_);
  std::size_t runsOwed_ VELTO_GUARDED_BY(mutex_) = 0;
  bool handling_ VELTO_GUARDED_BY(mutex_) = false;      // a message that Read returned is being handled
  bool readingEnded_ VELTO_GUARDED_BY(mutex_) = false;  // EndReadingIf ended it

  // Started by the constructor's body, once every member it touches exists.
  std::thread writer_;
};

}  // namespace velto
