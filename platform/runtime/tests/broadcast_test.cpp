/*
 * Checks what broadcast and watch receivers are told when messages are missed, merged or cut off.
 * A broadcast keeps a bounded backlog and a position per receiver, so a slow one gets a lag count
 * in place of lost messages; a watch offers the newest value and whether the receiver has seen it.
 * Assigning {} to a handle drops it, which is how a side goes away here. Threads that must be
 * waiting before the next step park on a manual clock that is not advanced, so their wakeup has to
 * come from the channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/helpers.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(RuntimeBroadcast, SlowReceiverLagsOnceThenContinuesFromTheOldestRetained) {
  auto [tx, rx] = broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(*tx.send(i), 1u);
  // Capacity 4 retains 6, 7, 8 and 9 of the ten values, and the receiver still stood at 0, so 10 -
  // 4 = 6 are reported lost.
  auto r = rx.recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "lagged by 6");
  EXPECT_EQ(lagged_count(r.error()), 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(*rx.recv(), i);
  EXPECT_EQ(rx.try_recv().error().kind, errc::kEmpty);
}

TEST(RuntimeBroadcast, SubscribersSeeOnlyLaterMessagesAndCopiesKeepTheirPlace) {
  auto [tx, rx] = broadcast<int>(16);
  ASSERT_TRUE(tx.send(1).ok());
  auto late = tx.subscribe();
  ASSERT_EQ(*tx.send(2), 2u);
  EXPECT_EQ(*rx.recv(), 1);
  auto copy = rx;  // positioned before 2, like rx
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*copy.recv(), 2);
  EXPECT_EQ(*late.recv(), 2);
  // Counts rx, late and copy: a copied receiver is one more receiver.
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(RuntimeBroadcast, SendWithoutReceiversFailsAndReceiversDrainAfterSendersGo) {
  auto [tx, rx] = broadcast<int>(4);
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  tx = {};
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_TRUE(is_closed(rx.recv().error()));

  auto [tx2, rx2] = broadcast<int>(4);
  rx2 = {};
  auto s = tx2.send(1);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_closed(s.error()));
}

// Receivers running against a fast sender account for every message: each one either arrives
// in order or is counted in a lag report.
TEST(RuntimeBroadcast, ConcurrentReceiversAccountForEveryMessage) {
  constexpr int kMessages = 20000, kReceivers = 6;
  auto [tx, rx] = broadcast<int>(16);
  std::vector<std::future<std::pair<int, uint64_t>>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    // The capture subscribes on this thread, before the first send. Subscribing inside the new
    // thread could miss early messages, and the totals would fall short of kMessages.
    receivers.push_back(run_async([r = tx.subscribe()]() mutable {
      int expected = 0, received = 0;
      uint64_t lagged = 0;
      for (;;) {
        auto m = r.recv();
        if (m.ok()) {
          EXPECT_EQ(*m, expected);
          expected = *m + 1;
          ++received;
        } else if (is_lagged(m.error())) {
          lagged += lagged_count(m.error());
          // Skips the lost ones: expecting 5 with a lag of 6, the next value must be 11.
          expected += int(lagged_count(m.error()));
        } else {
          EXPECT_TRUE(is_closed(m.error()));
          return std::pair{received, lagged};
        }
      }
    }));
  }
  rx = {};
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(tx.send(i).ok());
  // Closing is what ends the receiver loops; without it the get() calls below would block.
  tx = {};
  for (auto& f : receivers) {
    auto [received, lagged] = f.get();
    EXPECT_EQ(received + int(lagged), kMessages);
  }
}

TEST(RuntimeWatch, ChangedSeesTheLatestValueAndCoalescesUpdates) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  ASSERT_TRUE(rx.changed().ok());
  EXPECT_EQ(rx.borrow(), 3);
  // Nothing newer: a passed deadline ends the wait.
  EXPECT_TRUE(is_timeout(rx.changed(Deadline::after(-1s)).error()));
  tx.send_modify([](int& v) { v += 10; });
  // 3 + 10 = 13, and reading it this way also marks it seen.
  EXPECT_EQ(rx.borrow_and_update(), 13);
  EXPECT_FALSE(rx.has_changed());
}

TEST(RuntimeWatch, WaitersWakeOnSendAndSeeClosedAfterTheSenderGoes) {
  auto [tx, rx] = watch<std::string>("idle");
  ManualClock clock;
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(run_async([&clock, r = rx]() mutable {
      EXPECT_TRUE(r.changed(Deadline::after(1h, clock)).ok());
      return r.borrow();
    }));
  }
  ASSERT_TRUE(clock.wait_for_sleepers(4));
  tx.send("loaded");
  for (auto& w : waiters) EXPECT_EQ(w.get(), "loaded");

  // A new subscriber starts with the current value counted as seen.
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), "loaded");
  EXPECT_FALSE(late.has_changed());
  tx = {};
  EXPECT_TRUE(is_closed(late.changed().error()));
  EXPECT_EQ(late.borrow(), "loaded");
}

}  // namespace
}  // namespace qel::rt
