/*
 * Moves a run event's text from the waiting queue to the unacknowledged one when it is written,
 * and drops it once the acknowledged byte count reaches its end. Peeking leaves the queue as it
 * is, so a write that fails needs no undoing; the matching Written call then commits the move.
 * Resend reverses it when a connection ends. Telemetry skips the second queue, as its place is
 * only a marker for the latest tick.
 */
#include "backend/outbox.hpp"

#include <algorithm>
#include <utility>

#include "backend/link_metrics.hpp"

namespace velto {

void AcknowledgementMark::Tell() const {
  if (!reached) return;
  std::uint64_t was = reached->load(std::memory_order_relaxed);
  // A failed exchange reloads was, so the loop also ends when another thread has raised reached
  // far enough: position 20 against 50 leaves 50.
  while (was < position && !reached->compare_exchange_weak(was, position, std::memory_order_relaxed)) {
  }
}

Outbox::HeldMark Outbox::MarkOf(AcknowledgementMark acknowledged) {
  return acknowledged.reached ? std::make_unique<const AcknowledgementMark>(std::move(acknowledged)) : nullptr;
}

void Outbox::ShowHeld() const { LinkCounters().heldBytes.store(heldBytes_, std::memory_order_relaxed); }

void Outbox::Queue(std::string text, AcknowledgementMark acknowledged, WhenWritten written) {
  // Counted before the move empties text. Learn subtracts capacity too, so texts must be moved
  // between the queues, not copied, or the sums drift apart.
  heldBytes_ += text.capacity();
  ShowHeld();
  waiting_.push_back({std::move(text), false, MarkOf(std::move(acknowledged)), std::move(written)});
}

void Outbox::QueueTelemetry(Map query, std::string text) {
  telemetryQuery_ = std::move(query);
  // A fresh string each time: a First being written keeps the old one, and FirstWritten compares
  // the pointers to see whether a newer tick came.
  telemetryText_ = std::make_shared<const std::string>(std::move(text));
  if (telemetryWaits_) return;
  waiting_.push_back({{}, true, nullptr, {}});
  telemetryWaits_ = true;
}

Outbox::Telemetry Outbox::TakeTelemetry() {
  const auto place = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.telemetry; });
  if (place != waiting_.end()) waiting_.erase(place);
  telemetryWaits_ = false;
  return {telemetryQuery_, *telemetryText_};
}

Outbox::First Outbox::PeekFirst() const {
  First first;
  if (waiting_.front().telemetry) {
    first.telemetry_ = telemetryText_;
  } else {
    first.event_ = &waiting_.front().text;
  }
  return first;
}

bool Outbox::FirstWritten(const First& first, std::uint64_t end, WhenWritten& followed) {
  if (first.event_ == nullptr) {
    // Unless a newer tick took the place while this one was written, which then goes next.
    if (first.telemetry_ == telemetryText_) {
      waiting_.pop_front();
      telemetryWaits_ = false;
    }
    // Each tick lets go of what was acknowledged since the last.
    return !unacknowledged_.empty();
  }
  // Kept until acknowledged, its bytes still held.
  Waiting written = std::move(waiting_.front());
  waiting_.pop_front();
  followed = std::move(written.written);
  keptSinceLearnt_ += written.text.size();
  unacknowledgedBytes_ += written.text.size();
  unacknowledged_.push_back({std::move(written.text), end, std::move(written.acknowledged)});
  // With texts of 1000 bytes the 66th write makes 66000, past 65536; the answer then stays true
  // until Learn resets the count.
  return keptSinceLearnt_ >= kLearnEvery;
}

void Outbox::PeekEvents(std::vector<std::string_view>& texts) const {
  texts.clear();
  std::size_t bytes = 0;
  for (const Waiting& waiting : waiting_) {
    // Eight texts of 8192 bytes fill the 65536 exactly, and a ninth stops the loop.
    if (waiting.telemetry || waiting.text.size() > kGatherMost || bytes + waiting.text.size() > kGatherBytes) break;
    texts.push_back(waiting.text);
    bytes += waiting.text.size();
    // EventsWritten has one followed to hand back, so a second callback in the batch would
    // overwrite the first.
    if (waiting.written) break;
  }
}

bool Outbox::EventsWritten(std::size_t count, std::span<const std::uint64_t> ends, WhenWritten& followed) {
  for (std::size_t i = 0; i < count; ++i) {
    Waiting written = std::move(waiting_.front());
    waiting_.pop_front();
    if (written.written) followed = std::move(written.written);
    keptSinceLearnt_ += written.text.size();
    unacknowledgedBytes_ += written.text.size();
    unacknowledged_.push_back({std::move(written.text), ends[i], std::move(written.acknowledged)});
  }
  return keptSinceLearnt_ >= kLearnEvery;
}

void Outbox::Learn(std::optional<std::uint64_t> acknowledged) {
  // Reset even when the count is unknown, so that the next question waits for another 64 KiB.
  keptSinceLearnt_ = 0;
  if (!acknowledged) return;
  std::size_t freed = 0;
  // Ends rise along the queue, so the first one not covered stops the loop: of 100, 200 and 300, a
  // count of 150 frees only the first.
  while (!unacknowledged_.empty() && unacknowledged_.front().end <= *acknowledged) {
    if (unacknowledged_.front().acknowledged) unacknowledged_.front().acknowledged->Tell();
    freed += unacknowledged_.front().text.capacity();
    acknowledgedBytes_ += unacknowledged_.front().text.size();
    unacknowledgedBytes_ -= unacknowledged_.front().text.size();
    unacknowledged_.pop_front();
  }
  heldBytes_ -= freed;
  ShowHeld();
}

std::size_t Outbox::Resend(std::optional<std::uint64_t> acknowledged) {
  Learn(acknowledged);
  const std::size_t again = unacknowledged_.size();
  // In their order, before everything queued after them.
  for (auto event = unacknowledged_.rbegin(); event != unacknowledged_.rend(); ++event) {
    // Newest first onto the front restores the order. heldBytes_ stays, as the texts are still
    // held.
    waiting_.push_front({std::move(event->text), false, std::move(event->acknowledged), {}});
  }
  unacknowledged_.clear();
  unacknowledgedBytes_ = 0;
  return again;
}

}  // namespace velto
