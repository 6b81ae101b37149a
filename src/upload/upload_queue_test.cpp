#include "upload/upload_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(UploadQueueTest, OneThreadTakesTheTasksInTheOrderHandedIn) {
  std::mutex mutex;
  std::vector<int> order;
  std::latch done(20);
  {
    auto queue = UploadQueue::Start(1).value();
    for (int i = 0; i < 20; ++i) {
      queue->Submit([&, i] {
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        done.count_down();
      });
    }
    done.wait();
  }
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// Each task waits for all the others to have begun: only threads that go on side by side get through.
TEST(UploadQueueTest, TheWorkersCarryOutThatManyTasksAtOnce) {
  auto queue = UploadQueue::Start().value();
  std::latch together(UploadQueue::kWorkers);
  std::latch done(UploadQueue::kWorkers);
  for (std::size_t i = 0; i < UploadQueue::kWorkers; ++i) {
    queue->Submit([&] {
      together.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

TEST(UploadQueueTest, SubmitWaitsForRoomOnlyWhileTheQueueIsFull) {
  auto queue = UploadQueue::Start(1, 2).value();
  std::latch release(1);
  std::latch busy(1);
  std::latch done(4);
  queue->Submit([&] {
    busy.count_down();
    release.wait();
    done.count_down();
  });
  busy.wait();
  // The one thread is held: two tasks wait, which is the most.
  for (int i = 0; i < 2; ++i) queue->Submit([&] { done.count_down(); });
  std::atomic<bool> handedIn{false};
  std::thread third([&] {
    queue->Submit([&] { done.count_down(); });
    handedIn = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(handedIn);
  release.count_down();
  third.join();
  EXPECT_TRUE(handedIn);
  done.wait();
}

TEST(UploadQueueTest, AHoldLetsTheRunningTaskFinishAndStartsNoOther) {
  auto queue = UploadQueue::Start(1).value();
  std::latch release(1);
  std::latch busy(1);
  std::atomic<int> finished{0};
  queue->Submit([&] {
    busy.count_down();
    release.wait();
    ++finished;
  });
  busy.wait();
  queue->Submit([&] { ++finished; });
  queue->Hold();
  queue->Submit([&] { ++finished; });
  release.count_down();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(finished, 1);
}

TEST(UploadQueueTest, AHeldTaskWaitsForItsReleaseAndHoldsUpNoneBehindIt) {
  auto queue = UploadQueue::Start(1).value();
  std::mutex mutex;
  std::vector<int> order;
  std::latch before(2), after(1);
  const auto task = [&](int i, std::latch& done) {
    return [&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      done.count_down();
    };
  };
  const UploadQueue::Release release = queue->SubmitHeld(task(1, after));
  queue->Submit(task(2, before));
  queue->Submit(task(3, before));
  before.wait();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
  }
  release();
  after.wait();
  release();  // again: nothing
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

TEST(UploadQueueTest, AReleaseAfterTheQueuesEndDoesNothing) {
  UploadQueue::Release release;
  {
    auto queue = UploadQueue::Start(1).value();
    release = queue->SubmitHeld([] { ADD_FAILURE() << "a dropped task ran"; });
  }
  release();
}

}  // namespace
}  // namespace velto
