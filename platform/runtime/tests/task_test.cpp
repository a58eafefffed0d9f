/*
 * Runs small closures on the runtime's pools and checks what their handles answer: values, error
 * results, exceptions turned into errors, timeouts and refusals after shutdown. The pool tests
 * hold workers blocked on a CancellationToken and cancel it to let them go, so the outcome depends
 * on explicit signals rather than on sleeps. Joins and receives that could hang are mostly bounded
 * by kSafety. Idle retirement runs on a ManualClock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/helpers.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kSafety;

TEST(RuntimeTask, JoinAnswersTheTaskOutcome) {
  Runtime rt;
  EXPECT_EQ(*rt.spawn([] { return std::string("done"); }).join(), "done");
  EXPECT_TRUE(rt.spawn([] {}).join().ok());

  // A task answering Result<U> gives a handle of U and passes its error through.
  JoinHandle<int> ok = rt.spawn([]() -> Result<int> { return 3; });
  EXPECT_EQ(*ok.join(), 3);
  auto failed = rt.spawn([]() -> Status { return Err("no model loaded"); }).join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no model loaded");

  auto panicked = rt.spawn([]() -> int { throw std::runtime_error("boom"); }).join();
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error().message, "task panicked: boom");
  EXPECT_EQ(panicked.error().kind, errc::kPanicked);

  auto blocking = rt.spawn_blocking([] { return 9; });
  EXPECT_EQ(*blocking.join(), 9);
  // The first join took the outcome, so a second one reports an error instead of the value 9.
  EXPECT_EQ(blocking.join().error().message, "task already joined");
}

TEST(RuntimeTask, JoinThatTimesOutLeavesTheHandleJoinable) {
  Runtime rt;
  ManualClock clock;
  CancellationToken release;
  auto h = rt.spawn([release] {
    (void)release.wait();
    return 1;
  });
  // The join runs on another thread because this one has to advance the clock that ends it.
  auto waiter = testing::run_async([&] { return h.join(Deadline::after(1s, clock)); });
  // The deadline counts from the clock's value when the closure runs, so the clock may move only
  // once the waiter is parked.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_TRUE(is_timeout(waiter.get().error()));
  EXPECT_FALSE(h.is_finished());
  release.cancel();
  EXPECT_EQ(*h.join(), 1);
}

TEST(RuntimeTask, DroppedHandleDetachesAndTheTaskStillRuns) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  // The handle is a temporary and dies on this line; only the value arriving on the channel shows
  // that the task ran.
  rt.spawn([tx = std::move(tx)]() mutable { (void)tx.send(5); });
  EXPECT_EQ(*rx.recv(kSafety), 5);
}

TEST(RuntimeTask, TheDefaultRuntimeRunsTasks) {
  EXPECT_EQ(*spawn([] { return 1; }).join(kSafety), 1);
  EXPECT_EQ(*spawn_blocking([] { return 2; }).join(kSafety), 2);
}

TEST(RuntimePool, GrowsWhileEveryWorkerIsBlocked) {
  constexpr int kTasks = 48;
  Runtime rt;
  CancellationToken release;
  auto [started_tx, started_rx] = unbounded_channel<int>();
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(rt.spawn([release, tx = started_tx, i] {
      (void)tx.send(i);
      (void)release.wait();  // blocks its worker until every task has started
    }));
  }
  // All 48 tasks report before any is released, so 48 workers must exist at the same time. A pool
  // with a fixed smaller size would time out here.
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(started_rx.recv(kSafety).ok()) << i;
  EXPECT_GE(rt.worker_count(), size_t(kTasks));
  release.cancel();
  for (auto& h : handles) EXPECT_TRUE(h.join(kSafety).ok());
}

TEST(RuntimePool, TasksMayJoinTasksTheySpawn) {
  Runtime rt;
  // Each call above depth 0 blocks its worker in two joins while its children need workers of
  // their own. Depth 6 gives 2^6 = 64 leaves that count 1 each, so the sum is 64.
  std::function<int(int)> tree = [&](int depth) -> int {
    if (depth == 0) return 1;
    auto left = rt.spawn([&, depth] { return tree(depth - 1); });
    auto right = rt.spawn([&, depth] { return tree(depth - 1); });
    return *left.join() + *right.join();
  };
  EXPECT_EQ(*rt.spawn([&] { return tree(6); }).join(kSafety), 64);
}

TEST(RuntimePool, IdleWorkersRetireAfterTheInjectedTimeout) {
  ManualClock clock;
  Runtime rt(RuntimeOptions{.name = "retire", .idle_timeout = 30s, .clock = &clock});
  CancellationToken release;
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(rt.spawn([release] { (void)release.wait(); }));
  release.cancel();
  for (auto& h : handles) ASSERT_TRUE(h.join(kSafety).ok());
  const size_t workers = rt.worker_count();
  EXPECT_GE(workers, 1u);
  // Advancing earlier could let a worker start its 30 s wait from the later time and outlive the
  // advances below.
  ASSERT_TRUE(clock.wait_for_sleepers(workers));  // every worker waits for work now
  clock.advance(29s);
  EXPECT_EQ(rt.worker_count(), workers);
  // 29 s + 1 s reaches the 30 s limit exactly. Retirement happens on the workers' own threads,
  // hence the polling.
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return rt.worker_count() == 0; }));
  // The pool starts again on demand.
  EXPECT_EQ(*rt.spawn([] { return 7; }).join(kSafety), 7);
}

TEST(RuntimePool, ShutdownWaitsForRunningTasksAndRefusesNewOnes) {
  std::atomic<bool> finished{false};
  CancellationToken entered, release;
  auto rt = std::make_unique<Runtime>();
  auto h = rt->spawn([&] {
    entered.cancel();
    (void)release.wait();
    finished = true;
  });
  // Shutdown must meet a task that is already running, not one still queued.
  ASSERT_TRUE(entered.wait(Deadline::after(kSafety)).ok());
  auto closer = testing::run_async([&] {
    rt->shutdown();
    // Read after shutdown returns: true only if shutdown waited for the task's last statement.
    return finished.load();
  });
  release.cancel();
  EXPECT_TRUE(closer.get());
  EXPECT_TRUE(h.join().ok());

  // Spawning on a closed runtime still gives a handle, and the refusal arrives through its join.
  auto refused = rt->spawn([] { return 1; }).join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "task cancelled");
  EXPECT_EQ(refused.error().kind, errc::kTaskCancelled);
  rt.reset();
}

}  // namespace
}  // namespace qel::rt
