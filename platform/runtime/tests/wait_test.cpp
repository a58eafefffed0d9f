// Deadlines, the manual clock and cancellation, checked against every kind of wait.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/helpers.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

// Its kind matches none of the errc values, so a wait that wrongly succeeds fails the kind checks
// of the tests and prints this message.
Error unexpected_success() { return Error("the wait succeeded", "unexpected"); }

// Takes the result by value so that it works for each result type the waits answer, and moves the
// error out.
template <class R>
Error error_of(R r) {
  if (r.ok()) return unexpected_success();
  return std::move(r).error();
}

// One blocking operation that cannot complete; it runs with the given bounds and answers the
// error it ended with. Each builds its own fixture.
struct BlockedWait {
  std::string name;
  std::function<Error(const Until&)> run;
};

// Each entry keeps both ends or the held guard in local variables for the length of the wait.
// Dropping a sender early would end a receive with "closed", and dropping a guard would let the
// lock succeed, so the bound under test would no longer decide the outcome.
std::vector<BlockedWait> blocked_waits() {
  return {
      {"channel recv",
       [](const Until& u) {
         auto [tx, rx] = channel<int>(1);
         return error_of(rx.recv(u));
       }},
      {"unbounded recv",
       [](const Until& u) {
         auto [tx, rx] = unbounded_channel<int>();
         return error_of(rx.recv(u));
       }},
      {"send on a full channel",
       [](const Until& u) {
         auto [tx, rx] = channel<int>(1);
         // Fills the single slot, so the send below has to wait for room.
         EXPECT_TRUE(tx.try_send(1).ok());
         return error_of(tx.send(2, u));
       }},
      {"oneshot recv",
       [](const Until& u) {
         auto [tx, rx] = oneshot<int>();
         return error_of(rx.recv(u));
       }},
      {"broadcast recv",
       [](const Until& u) {
         auto [tx, rx] = broadcast<int>(4);
         return error_of(rx.recv(u));
       }},
      {"watch changed",
       [](const Until& u) {
         auto [tx, rx] = watch<int>(0);
         return error_of(rx.changed(u));
       }},
      {"mutex lock while held",
       [](const Until& u) {
         Mutex<int> m;
         auto held = m.lock();
         return error_of(m.lock(u));
       }},
      {"write lock while read",
       [](const Until& u) {
         RwLock<int> l;
         auto held = l.read();
         return error_of(l.write(u));
       }},
      {"read lock while written",
       [](const Until& u) {
         RwLock<int> l;
         auto held = l.write();
         return error_of(l.read(u));
       }},
      {"select",
       [](const Until& u) {
         auto [tx1, rx1] = channel<int>(1);
         auto [tx2, rx2] = broadcast<std::string>(1);
         // Neither receiver has an item and both senders live, so only the bounds can end the
         // select.
         return error_of(select(rx1, rx2, u));
       }},
      {"join",
       [](const Until& u) {
         Runtime runtime;
         CancellationToken release;
         auto h = runtime.spawn([release] { (void)release.wait(); });
         Error e = error_of(h.join(u));
         // The bounded join left the task running. It is released and joined before the locals go,
         // as the runtime's shutdown waits for running tasks.
         release.cancel();
         EXPECT_TRUE(h.join().ok());
         return e;
       }},
  };
}

// With a 10 s deadline, 9 s must leave the wait blocked and one more second must end it. The
// expiry test is "now >= deadline", so reaching 10 s exactly is enough.
TEST(RuntimeDeadline, EveryWaitEndsWhenTheManualClockPassesItsDeadline) {
  for (auto& w : blocked_waits()) {
    SCOPED_TRACE(w.name);
    ManualClock clock;
    std::atomic<bool> done{false};
    auto f = run_async([&] {
      Error e = w.run(Deadline::after(10s, clock));
      done = true;
      return e;
    });
    // The deadline is computed inside the thread from the clock's current time. Once a sleeper is
    // seen, it is fixed at 10 s and the steps below count from zero.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(9s);
    EXPECT_FALSE(done.load());
    clock.advance(1s);
    Error e = f.get();
    EXPECT_EQ(e.kind, errc::kTimeout) << e.message;
    EXPECT_EQ(e.message, "deadline elapsed");
  }
}

TEST(RuntimeDeadline, EveryWaitEndsWhenItsTokenIsCancelled) {
  for (auto& w : blocked_waits()) {
    SCOPED_TRACE(w.name);
    ManualClock clock;  // only there to see that the waiter is parked
    CancellationToken token;
    // The clock is never advanced here, so the 1 h deadline cannot pass and the token alone ends
    // the wait.
    auto f = run_async([&] { return w.run(Until(Deadline::after(1h, clock), token)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    token.cancel();
    Error e = f.get();
    EXPECT_EQ(e.kind, errc::kCancelled) << e.message;
  }
}

// The order comes from the blocking loop, which checks the token before it polls and the deadline
// only after a failed poll. The cancelled receive therefore leaves the item in the channel for the
// second receive.
TEST(RuntimeDeadline, AnAlreadyCancelledTokenWinsOverReadiness) {
  CancellationToken token;
  token.cancel();
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  auto r = rx.recv(token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_cancelled(r.error()));
  // A passed deadline does not: a ready item is still delivered.
  auto r2 = rx.recv(Deadline::after(-1s));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, 1);
}

TEST(RuntimeDeadline, RealClockDeadlinesExpire) {
  auto [tx, rx] = channel<int>(1);
  auto r = rx.recv(5ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_timeout(r.error()));
  // The fresh token is never cancelled, so carrying one must not change how the deadline ends the
  // wait.
  auto both = rx.recv({Deadline::after(1ms), CancellationToken()});
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(is_timeout(both.error()));
  EXPECT_EQ(Deadline::never().remaining(), Duration::max());
  // The time left is clamped at zero, not answered as -1 s.
  EXPECT_EQ(Deadline::after(-1s).remaining(), Duration::zero());
}

TEST(RuntimeSleep, SleepFollowsTheInjectedClockAndStopsOnCancel) {
  ManualClock clock;
  auto f = run_async([&] { return sleep_for(30s, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30s);
  EXPECT_TRUE(f.get().ok());

  CancellationToken token;
  auto g = run_async([&] { return sleep_for(30s, clock, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  token.cancel();
  Status s = g.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_cancelled(s.error()));
  // A cancelled sleeper takes itself off the clock's list before its wait returns, so none is left
  // once the result is there.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RuntimeCancel, ChildrenFollowTheirParentButNotTheOtherWayRound) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  // Cancelling in the middle of the tree reaches the grandchild but neither the root nor the
  // sibling.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(RuntimeCancel, WaitAnswersOkOnCancelAndTimeoutOnDeadline) {
  ManualClock clock;
  CancellationToken token;
  auto f = run_async([&] { return token.wait(Deadline::after(1s, clock)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  Status s = f.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_timeout(s.error()));

  // No parking check is needed: a wait that begins after the cancel sees the flag and answers Ok
  // too.
  auto g = run_async([&] { return token.wait(); });
  token.cancel();
  EXPECT_TRUE(g.get().ok());
}

// Registration races with cancel: a callback registered in time is run by the cancelling thread, a
// later one at once by the registering thread. Either way the count must be 6 * 200 = 1200. The
// rounds repeat the race to meet different interleavings.
TEST(RuntimeCancel, EveryCallbackRunsExactlyOnceUnderConcurrentRegistration) {
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    std::atomic<int> ran{0};
    constexpr int kThreads = 6, kEach = 200;
    // The registrations are kept until the round ends, since dropping one would unregister a
    // callback that has not run yet. Each thread appends only to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<CancelRegistration>> regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) regs[t].push_back(token.on_cancel([&] { ++ran; }));
      });
    }
    token.cancel();
    for (auto& th : threads) th.join();
    EXPECT_EQ(ran.load(), kThreads * kEach);
    token.cancel();  // a second cancel runs nothing again
    EXPECT_EQ(ran.load(), kThreads * kEach);
  }
}

TEST(RuntimeCancel, DroppedRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  { auto reg = token.on_cancel([&] { ran = true; }); }
  token.cancel();
  EXPECT_FALSE(ran);
}

// One thread runs the callback, which stays blocked on `release`, while another drops the
// registration. The drop may return only after the callback has set `finished`.
TEST(RuntimeCancel, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token, entered, release;
  std::atomic<bool> finished{false};
  auto reg = token.on_cancel([&] {
    entered.cancel();
    (void)release.wait();
    finished = true;
  });
  auto canceller = run_async([&] { token.cancel(); });
  // Ensures the callback is already running; an earlier drop would simply unregister it and
  // `finished` would stay false.
  ASSERT_TRUE(entered.wait(Deadline::after(testing::kSafety)).ok());
  auto dropper = run_async([&] {
    reg.reset();
    // Loaded after reset returns, so true means that the drop waited.
    return finished.load();
  });
  release.cancel();
  EXPECT_TRUE(dropper.get());
  canceller.get();
}

TEST(RuntimeCancel, ACallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  CancelRegistration reg;
  bool ran = false;
  // The assignment is complete before cancel is called, so the callback finds its own registration
  // in `reg`.
  reg = token.on_cancel([&] {
    ran = true;
    reg.reset();  // same thread: must not wait for itself
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qel::rt
