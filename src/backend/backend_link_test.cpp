#include "backend/backend_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "backend/backend.hpp"
#include "base/json_encoder.hpp"
#include "support/test_backend.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::TestBackend;

Map Telemetry(int tick) {
  return Map{{"type", "telemetry"}, {"tick", tick}, {"velto-id", "h:1"}, {"os", "linux"}, {"platform", "debian"},
             {"platform-version", "12"}};
}

Map Event(int n, std::size_t padding = 0) { return Map{{"n", n}, {"pad", std::string(padding, 'p')}}; }

std::string Text(const Map& message) { return EncodeJson(message).value(); }

// The next count messages on server, or fewer when they stop coming.
std::vector<std::string> Next(test::ServerConnection& server, std::size_t count) {
  std::vector<std::string> messages;
  while (messages.size() < count) {
    auto message = server.NextMessage(20s);
    if (!message) break;
    messages.push_back(message->payload);
  }
  return messages;
}

class BackendLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timing_.dial.timeout = 10s;
    timing_.dial.closeLinger = 300ms;
    timing_.sleep = [this](std::chrono::milliseconds pause) {
      {
        std::lock_guard lock(sleepsMutex_);
        sleeps_.push_back(pause.count());
      }
      if (holdReconnection_) holdReconnection_->wait();
    };
  }
  // A link on a first connection to backend, which the test keeps too, so that it can break it.
  void Open() {
    first_ = ConnectToBackend(config_.Snapshot(), Telemetry(0), timing_).value();
    link_ = std::make_unique<BackendLink>(config_, first_, timing_);
    server_ = backend_.WaitForConnection(0);
    ASSERT_TRUE(server_);
  }

  TestBackend backend_;
  SharedConfig config_{Config{"agent1", backend_.Url(), "tok", "c1", 30, true}};
  BackendTiming timing_;
  // The pauses of the link's reconnections.
  std::vector<long> Sleeps() {
    std::lock_guard lock(sleepsMutex_);
    return sleeps_;
  }

  std::mutex sleepsMutex_;
  std::vector<long> sleeps_;  // guarded by sleepsMutex_
  std::unique_ptr<std::latch> holdReconnection_;
  Connection first_;
  std::unique_ptr<BackendLink> link_;
  std::shared_ptr<test::ServerConnection> server_;
};

TEST_F(BackendLinkTest, WhatWaitedOverAReconnectionGoesOnceAndInOrderAfterTheOpeningTelemetry) {
  Open();
  for (int n = 0; n < 50; ++n) ASSERT_TRUE(link_->Send(Event(n), BackendLink::WhenFull::kQueue));
  ASSERT_TRUE(link_->WaitUntilWritten(10s));
  ASSERT_EQ(Next(*server_, 50).size(), 50u);

  // From the close on, every write on the first connection fails; nothing is lost for it.
  ASSERT_TRUE(DisconnectFromBackend(first_));
  holdReconnection_ = std::make_unique<std::latch>(1);
  for (int n = 50; n < 100; ++n) ASSERT_TRUE(link_->Send(Event(n), BackendLink::WhenFull::kWait));
  EXPECT_FALSE(backend_.WaitForConnection(1, 300ms)) << "a broken connection waits for the next tick";
  ASSERT_TRUE(link_->SendTelemetry(Telemetry(1)));
  // Ticks while the reconnection waits: the later takes the earlier's place.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(link_->SendTelemetry(Telemetry(2)));
  ASSERT_TRUE(link_->SendTelemetry(Telemetry(3)));
  for (int n = 100; n < 110; ++n) ASSERT_TRUE(link_->Send(Event(n), BackendLink::WhenFull::kQueue));
  holdReconnection_->count_down();

  auto second = backend_.WaitForConnection(1);
  ASSERT_TRUE(second);
  std::vector<std::string> expected{Text(Telemetry(1))};
  for (int n = 50; n < 100; ++n) expected.push_back(Text(Event(n)));
  expected.push_back(Text(Telemetry(3)));
  for (int n = 100; n < 110; ++n) expected.push_back(Text(Event(n)));
  EXPECT_EQ(Next(*second, expected.size()), expected);
  EXPECT_FALSE(second->NextMessage(200ms)) << "nothing twice";
  EXPECT_EQ(Sleeps(), std::vector<long>{1000});
  EXPECT_NE(second->Request().target.find("client-id=c1&"), std::string::npos);
}

TEST_F(BackendLinkTest, AReplacementDeliversWhatWasWrittenAndOpensWithTheInfo) {
  Open();
  // A message the link never reads, and a backend that reads nothing for a while: closing the connection at
  // once would reset it and discard what the backend had not read yet.
  server_->SendText("unread");
  server_->PauseReading(true);
  constexpr int kEvents = 2000;
  for (int n = 0; n < kEvents; ++n) ASSERT_TRUE(link_->Send(Event(n, 1000), BackendLink::WhenFull::kWait));
  std::this_thread::sleep_for(200ms);
  config_.SetClientID("c2");
  Map info = Telemetry(9);
  auto replaced = std::async(std::launch::async, [&] { return link_->Replace(info); });
  std::this_thread::sleep_for(200ms);
  server_->PauseReading(false);
  ASSERT_TRUE(replaced.get());
  for (int n = kEvents; n < kEvents + 10; ++n) ASSERT_TRUE(link_->Send(Event(n, 1000), BackendLink::WhenFull::kWait));

  std::vector<std::string> old;
  for (auto message = server_->NextMessage(2s); message; message = server_->NextMessage(500ms)) {
    old.push_back(message->payload);
  }
  EXPECT_TRUE(server_->WaitForDisconnect());
  EXPECT_FALSE(server_->WaitForClose(0ms)) << "ended without a close message";
  auto second = backend_.WaitForConnection(1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->Request().target.find("client-id=c2&"), std::string::npos);
  ASSERT_EQ(second->NextMessage().value_or(test::ReceivedMessage{}).payload, Text(info));
  std::vector<std::string> all = old;
  for (const auto& message : Next(*second, kEvents + 10 - old.size())) all.push_back(message);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kEvents + 10)) << old.size() << " on the old connection";
  for (int n = 0; n < kEvents + 10; ++n) ASSERT_EQ(all[n], Text(Event(n, 1000))) << n;
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(BackendLinkTest, AReplacementAskedForDuringAnInlineWriteIsMadeWhenThatWriteEnds) {
  Open();
  // An event far larger than the sockets' buffers, written on the sender's thread while the backend reads
  // nothing: the write holds the write turn until the backend reads again.
  server_->PauseReading(true);
  const Map big = Event(1, 16 << 20);
  auto sending = std::async(std::launch::async, [&] { return link_->Send(big, BackendLink::WhenFull::kWait); });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(sending.wait_for(0ms), std::future_status::timeout) << "the write is still going";
  auto replaced = std::async(std::launch::async, [&] { return link_->Replace(Telemetry(5)); });
  std::this_thread::sleep_for(200ms);
  server_->PauseReading(false);
  ASSERT_TRUE(sending.get());
  // Nothing else is handed over: the end of the write alone must wake the writer for the replacement.
  ASSERT_EQ(replaced.wait_for(10s), std::future_status::ready) << "the writer slept through the replacement";
  ASSERT_TRUE(replaced.get());
  auto second = backend_.WaitForConnection(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->NextMessage().value_or(test::ReceivedMessage{}).payload, Text(Telemetry(5)));
  // The event arrives once: on the old connection, or, when that one had to be reset before the backend
  // read it all, again on the new one.
  const std::string text = Text(big);
  int copies = 0;
  for (auto* server : {server_.get(), second.get()}) {
    for (auto message = server->NextMessage(2s); message; message = server->NextMessage(300ms)) {
      copies += message->payload == text ? 1 : 0;
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(BackendLinkTest, AFullQueueHoldsItsSendersUntilTheBackendReads) {
  Open();
  server_->PauseReading(true);
  // Far more than the queue and the sockets' buffers hold together.
  constexpr int kEvents = 400;
  std::atomic<int> handed{0};
  std::thread sender([&] {
    for (int n = 0; n < kEvents; ++n) {
      ASSERT_TRUE(link_->Send(Event(n, 64 * 1024), BackendLink::WhenFull::kWait));
      ++handed;
    }
  });
  std::this_thread::sleep_for(1s);
  const int heldAt = handed.load();
  EXPECT_LT(heldAt, kEvents);
  // A text may hold up to twice its length.
  EXPECT_GE(heldAt, static_cast<int>(BackendLink::kQueueBound / (2 * 64 * 1024)) - 1) << "the queue fills first";
  server_->PauseReading(false);
  sender.join();
  const auto messages = Next(*server_, kEvents);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kEvents));
  for (int n = 0; n < kEvents; ++n) ASSERT_EQ(messages[n], Text(Event(n, 64 * 1024))) << n;
}

TEST_F(BackendLinkTest, AfterTheCloseNothingIsWrittenAndNoConnectionOpened) {
  Open();
  ASSERT_TRUE(link_->Disconnect());
  EXPECT_EQ(server_->WaitForClose().value_or(""), "\x03\xE8");
  ASSERT_TRUE(link_->Send(Event(1), BackendLink::WhenFull::kQueue));
  ASSERT_TRUE(link_->SendTelemetry(Telemetry(1)));
  EXPECT_FALSE(backend_.WaitForConnection(1, 500ms));
  EXPECT_FALSE(server_->NextMessage(0ms));
}

}  // namespace
}  // namespace velto
