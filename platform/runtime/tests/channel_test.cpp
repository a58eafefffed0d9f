/*
 * Checks the queue channels and the oneshot: delivery, order, blocking when full, and what each
 * side learns when the other goes. Handles are counted by copy, so a channel closes when the last
 * sender or last receiver is dropped, and a lambda that captures a copy keeps its side open.
 * Blocking cases start the call on another thread, wait until the manual clock shows it parked,
 * and then make the one change that should release it. That clock is not advanced, so a return
 * cannot be a timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/helpers.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(RuntimeChannel, ManyProducersManyConsumersDeliverEachItemOnceInProducerOrder) {
  constexpr int kProducers = 8, kConsumers = 4, kEach = 2000;
  // Eight producers share four slots, so sends must repeatedly wait for room.
  auto [tx, rx] = channel<std::pair<int, int>>(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}).ok());
    });
  }
  tx = {};  // only the producers' copies keep the channel open
  std::vector<std::future<std::vector<std::pair<int, int>>>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(run_async([rx = rx] {
      std::vector<std::pair<int, int>> got;
      for (;;) {
        auto r = rx.recv();
        if (!r.ok()) {
          EXPECT_TRUE(is_closed(r.error()));
          return got;
        }
        got.push_back(*r);
      }
    }));
  }
  // Joining first works because the consumers are already running; with nobody receiving, the
  // producers would stay blocked on the full queue.
  for (auto& t : producers) t.join();
  std::map<int, std::vector<int>> per_producer;
  for (auto& c : consumers) {
    std::map<int, int> last;  // each consumer sees a producer's items in increasing order
    for (auto [p, i] : c.get()) {
      if (last.count(p)) {
        // Gaps are fine, since other consumers take items too: 3 then 7 passes, but a repeat or a
        // step back fails.
        EXPECT_LT(last[p], i);
      }
      last[p] = i;
      per_producer[p].push_back(i);
    }
  }
  ASSERT_EQ(per_producer.size(), size_t(kProducers));
  for (auto& [p, items] : per_producer) {
    // Puts the consumers' shares together. Exactly 2000 items that sort to 0 through 1999 rule out
    // both loss and duplicates.
    std::sort(items.begin(), items.end());
    ASSERT_EQ(items.size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(items[i], i);
  }
}

TEST(RuntimeChannel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  Status full = tx.try_send(3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, errc::kFull);
  EXPECT_EQ(full.error().message, "channel full");

  ManualClock clock;
  auto blocked = run_async([&, tx = tx] { return tx.send(3, Deadline::after(1h, clock)); });
  // The sender must be parked on the full queue before the receive below, or the test would not
  // show that freeing a slot wakes it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(*rx.recv(), 1);
  // Waiting for the send here ensures 3 is queued behind 2 before the remaining reads.
  EXPECT_TRUE(blocked.get().ok());
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(rx.try_recv().error().kind, errc::kEmpty);
}

TEST(RuntimeChannel, UnboundedNeverBlocks) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  EXPECT_EQ(rx.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(*rx.try_recv(), i);
}

TEST(RuntimeChannel, ReceiversDrainBeforeSeeingClosed) {
  struct Case {
    const char* name;
    bool close_by_receiver;  // otherwise every sender is dropped
  };
  for (Case c : {Case{"senders dropped", false}, Case{"receiver closed", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(8);
    ASSERT_TRUE(tx.send(1).ok());
    ASSERT_TRUE(tx.send(2).ok());
    if (c.close_by_receiver) {
      // Closing from the receiving side refuses new sends at once but leaves 1 and 2 to be read.
      rx.close();
      Status s = tx.send(3);
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(is_closed(s.error()));
      EXPECT_TRUE(tx.is_closed());
    } else {
      tx = {};
    }
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_EQ(*rx.recv(), 2);
    auto r = rx.recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "channel closed");
    // Once drained, a closed channel reports closed rather than empty.
    EXPECT_TRUE(is_closed(rx.try_recv().error()));
  }
}

TEST(RuntimeChannel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>(1);
  auto tx2 = tx;
  ManualClock clock;
  auto f = run_async([&, rx = rx] { return rx.recv(Deadline::after(1h, clock)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  tx = {};
  EXPECT_EQ(clock.sleepers(), 1u);  // one sender is left
  // The second drop takes the sender count to zero, which is what releases the receiver.
  tx2 = {};
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_closed(r.error()));
}

TEST(RuntimeChannel, BlockedSenderFailsWhenTheLastReceiverGoesAndQueuedItemsAreFreed) {
  auto item = std::make_shared<int>(7);
  auto [tx, rx] = channel<std::shared_ptr<int>>(1);
  ASSERT_TRUE(tx.send(item).ok());
  ManualClock clock;
  auto f = run_async([&, tx = tx] { return tx.send(item, Deadline::after(1h, clock)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  rx = {};
  Status s = f.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_closed(s.error()));
  // Both the queued copy and the one in the failed send are gone. Since tx is still alive, the
  // queued copy was freed because the last receiver left, not because the senders did.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(RuntimeOneshot, DeliversOnceAndReportsAnAbsentPeer) {
  {
    auto [tx, rx] = oneshot<std::string>();
    // The receive may begin before or after the send; the value must arrive in either order.
    auto f = run_async([rx = std::move(rx)]() mutable { return rx.recv(); });
    ASSERT_TRUE(tx.send("hello").ok());
    EXPECT_EQ(*f.get(), "hello");
  }
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(1).ok());
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(*rx.recv(), 1);
    EXPECT_TRUE(is_closed(rx.recv().error()));  // taken already
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto f = run_async([rx = std::move(rx)]() mutable { return rx.recv(); });
    tx = {};  // dropped unsent
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_closed(r.error()));
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    rx = {};
    // The sender can see that its peer is gone before it tries to send.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(is_closed(tx.send(1).error()));
  }
}

}  // namespace
}  // namespace qel::rt
