#include "backend/outbox.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <vector>

namespace velto {
namespace {

// Writes the first message waiting, whose last byte is the connection's end; whether to learn now.
bool WriteFirst(Outbox& outbox, std::uint64_t end) {
  Outbox::WhenWritten followed;
  return outbox.FirstWritten(outbox.PeekFirst(), end, followed);
}

// Plays a script on an outbox as the link does, one step a word, and returns what went out:
//   eN   a run event "eN" is handed over
//   tN   a tick "tN" is handed over
//   w    the first waiting is written whole; W: everything waiting is
//   x    the first waiting is being written; then y: that write completed, f: it failed
//   aN   the peer acknowledged the first N messages written on this connection
//   rN   the connection ended with N of its messages acknowledged; r?: the kernel could not say
//   o    the waiting tick is taken to open a new connection; it shows as (tN)
//   g    the run events first in line are written together; gN: the kernel took the first N of them whole
// A connection's byte count is counted in messages.
std::string Play(const std::string& script) {
  Outbox outbox;
  std::ostringstream sent;
  std::uint64_t written = 0;  // on the current connection
  std::optional<Outbox::First> inFlight;
  auto complete = [&](const Outbox::First& first) {
    sent << first.Text() << ' ';
    Outbox::WhenWritten followed;
    outbox.FirstWritten(first, ++written, followed);
  };
  std::istringstream steps(script);
  for (std::string step; steps >> step;) {
    const std::string arg = step.substr(1);
    switch (step[0]) {
      case 'e': outbox.Queue(step, {}); break;
      case 't': outbox.QueueTelemetry({}, step); break;
      case 'w': complete(outbox.PeekFirst()); break;
      case 'W':
        while (outbox.HasWaiting()) complete(outbox.PeekFirst());
        break;
      case 'x': inFlight = outbox.PeekFirst(); break;
      case 'y': complete(*inFlight); break;
      case 'f': inFlight.reset(); break;
      case 'a': outbox.Learn(std::stoull(arg)); break;
      case 'r':
        outbox.Resend(arg == "?" ? std::nullopt : std::optional<std::uint64_t>(std::stoull(arg)));
        written = 0;
        break;
      case 'o': sent << '(' << outbox.TakeTelemetry().text << ") "; break;
      case 'g': {
        std::vector<std::string_view> texts;
        outbox.PeekEvents(texts);
        const std::size_t taken = arg.empty() ? texts.size() : std::stoull(arg);
        std::vector<std::uint64_t> ends;
        for (std::size_t i = 0; i < taken; ++i) {
          sent << texts[i] << ' ';
          ends.push_back(++written);
        }
        Outbox::WhenWritten followed;
        outbox.EventsWritten(taken, ends, followed);
        break;
      }
      default: ADD_FAILURE() << "no such step: " << step;
    }
  }
  std::string out = sent.str();
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(OutboxTest, MessagesGoOutInTheirOrder) {
  struct Row {
    std::string script;
    std::string sent;
  };
  const Row rows[] = {
      {"e1 e2 e3 W", "e1 e2 e3"},
      // A failed write leaves its message first, ahead of those handed over while it was tried.
      {"e1 x e2 e3 f W", "e1 e2 e3"},
      {"t1 x e1 f W", "t1 e1"},
      // One place for telemetry: the latest tick takes the waiting one's.
      {"e1 t1 e2 t2 t3 W", "e1 t3 e2"},
      // A tick handed over while the last is written goes next, in that one's place.
      {"t1 x e1 t2 y W", "t1 t2 e1"},
      {"t1 x t2 y t3 W", "t1 t3"},
      {"t1 w t2 W", "t1 t2"},
      // What the peer did not acknowledge goes again, in its order, before what waits; nothing
      // acknowledged goes twice.
      {"e1 e2 W e3 r0 W", "e1 e2 e1 e2 e3"},
      {"e1 e2 e3 W e4 r2 W", "e1 e2 e3 e3 e4"},
      {"e1 e2 W a1 e3 r? W", "e1 e2 e2 e3"},
      {"e1 e2 e3 W a2 r1 W", "e1 e2 e3 e3"},
      {"e1 e2 W r2 e3 W", "e1 e2 e3"},
      {"e1 e2 W r? W", "e1 e2 e1 e2"},
      // Twice over: what a second connection did not acknowledge goes on the third.
      {"e1 e2 W r0 e3 w w r1 W", "e1 e2 e1 e2 e2 e3"},
      // Telemetry is never sent again, and what waited behind it stays behind it.
      {"t1 e1 W r0 W", "t1 e1 e1"},
      {"e1 W t1 r0 W", "e1 e1 t1"},
      // A reconnection opens with the waiting tick; its place goes, and the next tick queues anew.
      {"e1 W t1 e2 o r0 W", "e1 (t1) e1 e2"},
      {"t1 e1 o t2 t3 e2 W", "(t1) e1 t3 e2"},
      // Events written together stop at the telemetry's place; those the kernel did not take whole stay first,
      // and what their connection did not acknowledge goes again in its order.
      {"e1 e2 t1 e3 g W", "e1 e2 t1 e3"},
      {"t1 e1 g W", "t1 e1"},
      {"e1 e2 e3 g1 e4 g", "e1 e2 e3 e4"},
      {"e1 e2 e3 g r1 g", "e1 e2 e3 e2 e3"},
      {"e1 e2 g2 a1 e3 r? g", "e1 e2 e2 e3"},
  };
  for (const Row& row : rows) EXPECT_EQ(Play(row.script), row.sent) << row.script;
}

TEST(OutboxTest, AMarkIsToldOnceItsEventsLastByteIsAcknowledgedAndTravelsWithItsResend) {
  Outbox outbox;
  auto reached = std::make_shared<std::atomic<std::uint64_t>>(0);
  outbox.Queue("a", {reached, 10});
  outbox.Queue("b", {});
  outbox.Queue("c", {reached, 30});
  for (std::uint64_t end : {100, 200, 300}) WriteFirst(outbox, end);
  outbox.Learn(150);
  EXPECT_EQ(reached->load(), 10u);
  outbox.Learn(std::nullopt);
  outbox.Learn(299);
  EXPECT_EQ(reached->load(), 10u) << "c's last byte is not acknowledged yet";
  // c goes again on the next connection, and is told there.
  EXPECT_EQ(outbox.Resend(250), 1u);
  EXPECT_EQ(reached->load(), 10u);
  ASSERT_EQ(outbox.PeekFirst().Text(), "c");
  WriteFirst(outbox, 40);
  outbox.Learn(40);
  EXPECT_EQ(reached->load(), 30u);
  // A mark never falls.
  auto ahead = std::make_shared<std::atomic<std::uint64_t>>(50);
  outbox.Queue("d", {ahead, 20});
  WriteFirst(outbox, 60);
  outbox.Learn(60);
  EXPECT_EQ(ahead->load(), 50u);
}

TEST(OutboxTest, RunEventsHoldTheirBytesUntilTheirAcknowledgement) {
  Outbox outbox;
  const std::string text(64 << 10, 'x');
  const std::size_t each = std::string(text).capacity();
  std::size_t queued = 0;
  while (outbox.HeldBytes() < Outbox::kBound) {
    outbox.Queue(text, {});
    ++queued;
  }
  EXPECT_EQ(queued, (Outbox::kBound + each - 1) / each);
  EXPECT_EQ(outbox.HeldBytes(), queued * each);
  // Telemetry holds none of it.
  outbox.QueueTelemetry({}, std::string(1000, 't'));
  EXPECT_EQ(outbox.HeldBytes(), queued * each);
  // Written is not yet acknowledged.
  std::uint64_t end = 0;
  while (outbox.HasWaiting()) {
    end += outbox.PeekFirst().Text().size();
    WriteFirst(outbox, end);
  }
  EXPECT_GE(outbox.HeldBytes(), Outbox::kBound);
  outbox.Learn(text.size());
  EXPECT_LT(outbox.HeldBytes(), Outbox::kBound);
  EXPECT_EQ(outbox.HeldBytes(), (queued - 1) * each);
  // What goes again is held as before.
  outbox.Resend(2 * text.size());
  EXPECT_EQ(outbox.HeldBytes(), (queued - 2) * each);
  EXPECT_FALSE(outbox.HasUnacknowledged());
}

TEST(OutboxTest, AcknowledgementsAreLearntEverySixtyFourKilobytesAndAtEachTick) {
  Outbox outbox;
  const std::string line(1000, 'l');
  int dueAt = 0;
  std::uint64_t end = 0;
  for (int n = 1; n <= 200 && dueAt == 0; ++n) {
    outbox.Queue(line, {});
    end += line.size();
    if (WriteFirst(outbox, end)) dueAt = n;
  }
  EXPECT_EQ(dueAt, (64 << 10) / 1000 + 1);
  outbox.Learn(std::nullopt);
  outbox.Queue(line, {});
  EXPECT_FALSE(WriteFirst(outbox, end += line.size())) << "counted afresh once learnt";
  // A tick asks while anything is unacknowledged, and not otherwise.
  outbox.QueueTelemetry({}, "t1");
  EXPECT_TRUE(WriteFirst(outbox, end += 2));
  outbox.Learn(end);
  outbox.QueueTelemetry({}, "t2");
  EXPECT_FALSE(WriteFirst(outbox, end += 2));
}

TEST(OutboxTest, ATickWaitsFirstWhileThePeerIsBehindAndGoesOnceItCaughtUp) {
  Outbox outbox;
  const std::string line(1000, 'l');
  std::uint64_t end = 0;
  // Just under what counts as behind, the tick goes.
  while (end + line.size() < 128 << 10) {
    outbox.Queue(line, {});
    WriteFirst(outbox, end += line.size());
  }
  outbox.QueueTelemetry({}, "t1");
  EXPECT_FALSE(outbox.PeerBehind());
  EXPECT_FALSE(outbox.TelemetryHeld());
  WriteFirst(outbox, end += 2);
  // One line more and it waits first, with what was handed over after it behind it.
  outbox.Queue(line, {});
  WriteFirst(outbox, end += line.size());
  outbox.QueueTelemetry({}, "t2");
  outbox.Queue("e1", {});
  EXPECT_TRUE(outbox.PeerBehind());
  EXPECT_TRUE(outbox.TelemetryHeld());
  EXPECT_EQ(outbox.PeekFirst().Text(), "t2");
  outbox.Learn(end);
  EXPECT_FALSE(outbox.TelemetryHeld());
  EXPECT_EQ(outbox.AcknowledgedBytes(), end - 2);
  // Behind again on a connection that then ends: the next one starts level.
  while (!outbox.PeerBehind()) {
    outbox.Queue(line, {});
    while (outbox.HasWaiting()) WriteFirst(outbox, end += outbox.PeekFirst().Text().size());
  }
  outbox.Resend(std::nullopt);
  EXPECT_FALSE(outbox.PeerBehind());
}

TEST(OutboxTest, WhatFollowsAnEventsWriteIsHandedOverOnceAtItsFirstWrite) {
  Outbox outbox;
  int followed = 0;
  outbox.Queue("e1", {}, [&] { ++followed; });
  Outbox::WhenWritten then;
  // A failed write hands nothing over; the event stays first.
  static_cast<void>(outbox.PeekFirst());
  ASSERT_FALSE(then);
  outbox.FirstWritten(outbox.PeekFirst(), 2, then);
  ASSERT_TRUE(then);
  then();
  EXPECT_EQ(followed, 1);
  // Its resend has nothing to follow it.
  outbox.Resend(0);
  Outbox::WhenWritten again;
  outbox.FirstWritten(outbox.PeekFirst(), 2, again);
  EXPECT_FALSE(again);
}

TEST(OutboxTest, EventsWrittenTogetherEndAfterTheFirstThatHasSomethingToFollowItAndAtTheirBound) {
  Outbox outbox;
  int followed = 0;
  outbox.Queue("e1", {});
  outbox.Queue("e2", {}, [&] { ++followed; });
  outbox.Queue("e3", {});
  std::vector<std::string_view> texts;
  outbox.PeekEvents(texts);
  ASSERT_EQ(texts, (std::vector<std::string_view>{"e1", "e2"}));
  const std::uint64_t ends[] = {1, 2};
  Outbox::WhenWritten then;
  outbox.EventsWritten(2, ends, then);
  ASSERT_TRUE(then);
  then();
  EXPECT_EQ(followed, 1);
  outbox.PeekEvents(texts);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"e3"}));

  // No more than the bound's bytes go together, and an event longer than a few frames goes alone.
  Outbox large;
  const std::string long1(Outbox::kGatherMost + 1, 'a');
  const std::string piece(Outbox::kGatherMost, 'b');
  large.Queue(long1, {});
  for (int i = 0; i < 10; ++i) large.Queue(piece, {});
  large.PeekEvents(texts);
  EXPECT_TRUE(texts.empty());
  Outbox::WhenWritten none;
  large.FirstWritten(large.PeekFirst(), 1, none);
  large.PeekEvents(texts);
  EXPECT_EQ(texts.size(), Outbox::kGatherBytes / Outbox::kGatherMost);
}

}  // namespace
}  // namespace velto
