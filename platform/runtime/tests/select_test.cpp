/*
 * Checks select over two receivers of equal or different kinds: which branch wins, what wakes a
 * waiting call, and how closing shows up. The outer result tells whether some branch became ready;
 * its index follows the argument order, and the chosen alternative holds that receiver's own
 * result, which may itself be an error. A caller therefore checks both levels, as the two-stream
 * loop at the end does.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/helpers.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(RuntimeSelect, BothReadyIsDecidedAtRandom) {
  auto [tx1, rx1] = unbounded_channel<int>();
  auto [tx2, rx2] = unbounded_channel<int>();
  int first = 0, second = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(tx1.send(i).ok());
    ASSERT_TRUE(tx2.send(i).ok());
    auto r = select(rx1, rx2);
    ASSERT_TRUE(r.ok());
    (r->index() == 0 ? first : second)++;
    // Take the other one too, so both are ready again next round.
    ASSERT_TRUE((r->index() == 0 ? rx2 : rx1).try_recv().ok());
  }
  // A fair choice gives about 200 of 400 to each side, so 100 leaves wide room for chance, while a
  // fixed preference would give 400 and 0.
  EXPECT_GT(first, 100);
  EXPECT_GT(second, 100);
}

TEST(RuntimeSelect, WakesForWhicheverReceiverGetsAMessage) {
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    auto [tx, rx] = channel<std::string>(1);
    auto [btx, brx] = broadcast<int>(4);
    ManualClock clock;
    auto f = run_async([&, rx = rx, brx = brx]() mutable { return select(rx, brx, Deadline::after(1h, clock)); });
    // One select waiting on two receivers shows up as a single sleeper.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (which == 0) {
      ASSERT_TRUE(tx.send("token").ok());
    } else {
      ASSERT_TRUE(btx.send(7).ok());
    }
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->index(), size_t(which));
    if (which == 0) {
      EXPECT_EQ(*std::get<0>(*r), "token");
    } else {
      EXPECT_EQ(*std::get<1>(*r), 7);
    }
  }
}

TEST(RuntimeSelect, AClosedReceiverIsAReadyBranch) {
  auto [tx, rx] = channel<int>(1);
  auto [stop_tx, stop_rx] = oneshot<int>();
  // tx stays alive and sends nothing, so the oneshot is the one branch that can become ready.
  auto f = run_async([rx = rx, stop_rx = std::move(stop_rx)]() mutable { return select(rx, stop_rx); });
  stop_tx = {};  // the stop side goes away unsent
  auto r = f.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->index(), 1u);
  EXPECT_TRUE(is_closed(std::get<1>(*r).error()));
}

// Two producers, one consumer looping over select until both sides close: every item arrives
// once, and no registration is left behind on either channel.
TEST(RuntimeSelect, ConsumesTwoStreamsCompletely) {
  constexpr int kEach = 5000;
  auto [tx1, rx1] = channel<int>(2);
  auto [tx2, rx2] = channel<int>(2);
  // The producers drop their senders when done (std::async keeps the callable alive).
  auto p1 = run_async([tx = tx1]() mutable {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send(i).ok());
    tx = {};
  });
  auto p2 = run_async([tx = tx2]() mutable {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send(-i - 1).ok());
    tx = {};
  });
  // Leaves the producers' copies as the last senders; otherwise neither stream would close.
  tx1 = {};
  tx2 = {};
  // Stream one counts 0, 1, 2 and up, stream two -1, -2 and down, so a value also shows which
  // channel it came from.
  int next1 = 0, next2 = -1;
  bool open1 = true, open2 = true;
  // Stops at the first closed side, because a closed receiver counts as ready and would keep being
  // chosen.
  while (open1 && open2) {
    auto r = select(rx1, rx2, Deadline::after(testing::kSafety));
    ASSERT_TRUE(r.ok());
    if (r->index() == 0) {
      auto& v = std::get<0>(*r);
      if (v.ok()) {
        EXPECT_EQ(*v, next1++);
      } else {
        open1 = false;
      }
    } else {
      auto& v = std::get<1>(*r);
      if (v.ok()) {
        EXPECT_EQ(*v, next2--);
      } else {
        open2 = false;
      }
    }
  }
  // Empties the side still open; the closed one ends at once. This must precede the get() calls,
  // as a producer may still be blocked on its full queue of two.
  for (auto* rx : {&rx1, &rx2}) {
    while (auto v = rx->recv()) (rx == &rx1 ? next1++ : next2--);
  }
  p1.get();
  p2.get();
  EXPECT_EQ(next1, kEach);
  // The last value is -5000, so the next expected one is -5001.
  EXPECT_EQ(next2, -kEach - 1);
}

}  // namespace
}  // namespace qel::rt
