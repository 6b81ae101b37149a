// BackendLink is the agent's one link to the backend. It owns the current connection and writes every
// outgoing message, one at a time: telemetry, run events and the first message of each new connection. A
// writer thread of its own writes what had to wait and restores connections; a message handed over while
// nothing waits is written at once on the sender's thread. Messages go out in the order they were handed
// over, through an ordered queue that outlives connections, so a message that could not be written, or that
// was handed over while no connection was up, goes out on the next connection, after the telemetry message
// that opens it. Telemetry never queues behind itself: a tick handed over while the previous one still waits
// takes its place.
//
// A connection is replaced in two ways. When a write fails, or the receive loop's read does, the connection is
// broken: the writer waits for the next tick's telemetry, reconnects with the back-off schedule (ConnectWithBackOff)
// and sends that telemetry first. When every attempt failed, the process ends with "Failed sending message to
// backend:". A command that changes the agent's parameters calls Replace: what was written on the old
// connection is delivered before it ends, with no closing handshake, and the new one opens with the info map.
//
// What waits is bounded by kQueueBound bytes of encoded run output; while the queue is that full, senders that
// ask to wait (the runs' output streams) block, so their children wait on their pipes and nothing is dropped.
// A message that the kernel had taken when its connection failed on its own is not sent again: whether it
// arrived cannot be known.
//
// Threads: SendTelemetry by the main loop; Read and Replace by the receive loop alone; Send from any thread;
// Disconnect and CloseNetwork by the interrupt's task. The link lives for the rest of the process; its
// destructor (for tests) stops the writer and wakes every waiting caller with an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "base/json_value.hpp"
#include "config/shared_config.hpp"

namespace velto {

class BackendLink {
 public:
  // Encoded run output that may wait for a connection before Send(kWait) blocks.
  static constexpr std::size_t kQueueBound = 4 << 20;

  // What a sender does when the queue is full.
  enum class WhenFull {
    kWait,   // blocks until the writer made room: a run's output lines
    kQueue,  // queues anyway: the few events of a run's start and end, which must not hold their sender
  };

  // Takes over conn, an open connection whose first telemetry message has gone out, and starts the writer.
  // Reconnections take their parameters from config.
  BackendLink(const SharedConfig& config, Connection conn, const BackendTiming& timing = ProductTiming());
  ~BackendLink();
  BackendLink(const BackendLink&) = delete;
  BackendLink& operator=(const BackendLink&) = delete;

  // Hands over one run event. Fails only when it can't be encoded, or the link has stopped.
  Status Send(const Map& event, WhenFull whenFull);

  // Hands over a tick's telemetry, which also gives the parameters of a reconnection. Never blocks. Fails
  // only when it can't be encoded, or the link has stopped.
  Status SendTelemetry(const Map& sysInfo);

  // Reads one whole message from the current connection. After a failed read, the next call waits for the
  // connection that replaces the broken one. A failed read marks the connection broken.
  Result<std::string> Read();

  // Ends the current connection after what was written on it, opens a new one with the configuration as it
  // is now and sends info on it first; then what waited follows. Blocks until done. Fails, leaving the link
  // without a usable connection, when the old connection can't be closed ("Failed to close connection:" is
  // logged), the new one can't be opened, or info can't be sent on it. After Disconnect it waits for the
  // process's end.
  Status Replace(const Map& info);

  // Writes the close message on the current connection; nothing is written after it, and no connection is
  // opened any more. Fails at once while the connection is being re-established. May block behind a write
  // in progress.
  Status Disconnect();

  // Closes the current network connection at once.
  void CloseNetwork();

  // Waits until everything handed over so far has been written (the queue is empty and no write is in
  // flight); false when that did not happen within timeout.
  bool WaitUntilWritten(std::chrono::milliseconds timeout);

 private:
  // One message waiting to be written. The telemetry's place holds no text: the latest tick's is written.
  struct Waiting {
    std::string text;
    bool telemetry = false;
  };

  void WriteLoop();
  // Writes text on the calling thread when nothing is being written or waits and the connection is usable,
  // which spares the hand-over to the writer thread in the common case. A failed write marks the connection
  // broken. Takes lock held, and holds it again on return.
  enum class Inline { kWritten, kFailed, kNotTried };
  Inline WriteInline(std::unique_lock<std::mutex>& lock, const std::string& text);
  // Wakes the writer when something waits for it, or WaitUntilWritten's callers when nothing does. Under
  // mutex_.
  void WakeWriter();
  void RestoreConnection(const Map& info, const std::string& firstText);
  Status ReplaceNow(const Map& info);
  // Makes fresh the current connection and closes the one it replaces; false, with fresh closed, once the
  // link is closing.
  bool Install(const Connection& fresh);
  // Whether the writer should stop rather than end the process over a failure. Under mutex_.
  bool Leaving() const { return stopping_ || closing_; }

  const SharedConfig& config_;
  const BackendTiming timing_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;       // the writer: work, a broken connection, a replacement, the stop
  std::condition_variable room_;       // senders waiting for room in the queue
  std::condition_variable connected_;  // the reader, after a failed read
  std::condition_variable replaced_;   // Replace's caller
  std::condition_variable written_;    // WaitUntilWritten's callers
  // Guarded by mutex_:
  Connection conn_;
  bool broken_ = false;      // no more writes on conn_: one failed, or its read did
  bool readFailed_ = false;  // conn_'s read failed
  std::deque<Waiting> queue_;
  std::size_t queuedBytes_ = 0;  // held by the run events' texts in queue_
  int roomWaiters_ = 0;
  bool writing_ = false;        // a write, reconnection or replacement is in progress, by the writer or a sender
  bool writerWaiting_ = false;  // the writer thread waits for work
  bool telemetryQueued_ = false;  // queue_ holds the telemetry's place
  Map telemetryInfo_;             // the latest tick's query entries (QueryInfo)
  std::string telemetryText_;     // and its encoding
  std::uint64_t telemetryVersion_ = 0;
  std::optional<Map> replaceInfo_;
  std::optional<Status> replaceResult_;
  bool closing_ = false, stopping_ = false;

  // Last, so that it starts once every member it touches exists.
  std::thread writer_;
};

}  // namespace velto
