// Outbox holds what the backend link has to write, in the order it goes out, and what it wrote that the peer's
// TCP has not acknowledged yet: the run events waiting, the telemetry's place among them, the events written
// and kept for a resend, the marks that tell their senders of the acknowledgements, and the bytes all of it
// holds against the bound. It decides the order; the link decides when, and on which connection, to write.
//
// The order: messages go out as they were queued; the first stays first until it was written whole, so that
// one whose write failed goes before those queued while it was tried. Telemetry has one place: a tick that
// comes while the last one waits takes that one's place, and one that comes while it is being written takes
// the next place; and while the peer has left more than a little run output unacknowledged, a tick that is
// first waits there. When a connection ends, what it carried that the peer did not acknowledge whole goes back
// in front of everything waiting, in its order, and nothing acknowledged goes twice.
//
// It has no lock and no thread of its own: its owner guards it with its own lock (BackendLink keeps it
// VELTO_GUARDED_BY its mutex), and only the holder of the owner's write turn takes from its front, keeps what
// was written, or learns what was acknowledged, so that the first waiting text stays where it is while it is
// written without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"

namespace velto {

// Where a run event's acknowledgement is told: once the peer's TCP has acknowledged the event's last byte,
// reached rises to position (it never falls). No mark: nobody is told.
struct AcknowledgementMark {
  std::shared_ptr<std::atomic<std::uint64_t>> reached;
  std::uint64_t position = 0;
  void Tell() const;
};

class Outbox {
 public:
  // Encoded run output that may be held, waiting or unacknowledged, before senders that may wait do.
  static constexpr std::size_t kBound = 4 << 20;

  // What follows a run event once it has been written on a connection.
  using WhenWritten = std::function<void()>;

  // The bytes that the run events' texts hold, waiting and unacknowledged (the health listener shows them).
  std::size_t HeldBytes() const { return heldBytes_; }

  // Queues a run event with its mark and what follows its write.
  void Queue(std::string text, AcknowledgementMark acknowledged, WhenWritten written = {});
  // Whether anything waits to be written, telemetry included.
  bool HasWaiting() const { return !waiting_.empty(); }

  // Queues a tick's telemetry: the query entries of a reconnection, and its text. A tick that comes while the
  // last one waits takes that one's place.
  void QueueTelemetry(Map query, std::string text);
  bool TelemetryWaits() const { return telemetryWaits_; }
  // The latest tick, for the connection that it opens: its place in the queue goes. Only while
  // TelemetryWaits().
  struct Telemetry {
    Map query;
    std::string text;
  };
  Telemetry TakeTelemetry();

  // The first message waiting, while it is written: a run event's text stays in place until FirstWritten
  // (only the write turn's holder takes from the front); the telemetry's is shared, since a newer tick may
  // take its place meanwhile. Only while HasWaiting().
  class First {
   public:
    const std::string& Text() const { return event_ != nullptr ? *event_ : *telemetry_; }

   private:
    friend class Outbox;
    const std::string* event_ = nullptr;
    std::shared_ptr<const std::string> telemetry_;
  };
  First PeekFirst() const;
  // first was written whole on a connection, whose byte count was end at its last byte: a run event is kept
  // until its acknowledgement, and what follows its write is handed to followed (a resend has none); the
  // telemetry's place goes unless a newer tick took it meanwhile. True when the peer's acknowledgements are to
  // be learnt now (Learn).
  bool FirstWritten(const First& first, std::uint64_t end, WhenWritten& followed);
  // The run events first in line that may be written together, in order: at most kGatherBytes of texts (one
  // at least), none of them longer than kGatherMost, ending at the telemetry's place and after the first that
  // has something to follow its write. Empty when the first waiting is not such an event. The texts stay in
  // place until EventsWritten, as the first's does.
  static constexpr std::size_t kGatherBytes = 64 << 10;
  static constexpr std::size_t kGatherMost = 8 << 10;
  void PeekEvents(std::vector<std::string_view>& texts) const;
  // The first count of them were written whole on a connection, ends[i] its byte count at the last byte of
  // the i-th: each is kept until its acknowledgement, and what follows the last one's write is handed to
  // followed. True when the peer's acknowledgements are to be learnt now (Learn).
  bool EventsWritten(std::size_t count, std::span<const std::uint64_t> ends, WhenWritten& followed);

  // Whether the peer has left more than a little run output unacknowledged (a backend that reads slowly, or
  // not at all), past what a fast one leaves between two lessons.
  bool PeerBehind() const { return unacknowledgedBytes_ >= kPeerBehind; }
  // Whether the telemetry's place is first while the peer is behind: the tick waits there rather than join
  // the kernel's buffer, so that a stall ends with one catch-up tick, not a burst.
  bool TelemetryHeld() const { return !waiting_.empty() && waiting_.front().telemetry && PeerBehind(); }

  // Whether an event written on the current connection waits for its acknowledgement.
  bool HasUnacknowledged() const { return !unacknowledged_.empty(); }
  // How many bytes of run events the peer's TCP has acknowledged in all, as far as it was learnt.
  std::uint64_t AcknowledgedBytes() const { return acknowledgedBytes_; }
  // Lets go of the events whose last byte is within the connection's acknowledged count, and tells their
  // marks. nullopt: the kernel could not say, and nothing goes.
  void Learn(std::optional<std::uint64_t> acknowledged);
  // The connection ended, its peer having acknowledged that many bytes of it (nullopt: unknown): what it
  // acknowledged goes as Learn lets it go, and every other event written on it goes back in front of those
  // waiting, in its order. How many go again.
  std::size_t Resend(std::optional<std::uint64_t> acknowledged);

 private:
  // Run events kept between two lessons from the kernel about what the peer acknowledged: rare enough to
  // cost nothing per message, often enough that what is kept for a resend stays small.
  static constexpr std::size_t kLearnEvery = 64 << 10;
  static constexpr std::size_t kPeerBehind = 2 * kLearnEvery;

  // A run event's mark, when it has one: apart, since most events of a run carry none (the relay marks one
  // every few kilobytes of its log), so that an event held costs a pointer for it.
  using HeldMark = std::unique_ptr<const AcknowledgementMark>;
  static HeldMark MarkOf(AcknowledgementMark acknowledged);

  // One message waiting to be written. The telemetry's place holds no text: the latest tick's is written.
  struct Waiting {
    std::string text;
    bool telemetry = false;
    HeldMark acknowledged;
    WhenWritten written;
  };
  // A run event written on the current connection, kept until the peer's TCP acknowledged it.
  struct Unacknowledged {
    std::string text;
    std::uint64_t end = 0;  // the connection's byte count at its last byte
    HeldMark acknowledged;
  };

  // Tells the health listener of heldBytes_.
  void ShowHeld() const;

  std::deque<Waiting> waiting_;
  std::deque<Unacknowledged> unacknowledged_;
  std::size_t heldBytes_ = 0;
  // Written since the acknowledgements were last learnt.
  std::size_t keptSinceLearnt_ = 0;
  std::size_t unacknowledgedBytes_ = 0;  // the texts' bytes in unacknowledged_
  std::uint64_t acknowledgedBytes_ = 0;
  bool telemetryWaits_ = false;  // waiting_ holds the telemetry's place
  Map telemetryQuery_;
  // The latest tick's; a First of an earlier one keeps its own while it is written.
  std::shared_ptr<const std::string> telemetryText_;
};

}  // namespace velto
