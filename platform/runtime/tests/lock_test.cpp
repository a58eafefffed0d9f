#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/tests/helpers.h"
#include "platform/runtime/turns.h"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

TEST(RuntimeMutex, ExcludesAcrossManyThreads) {
  Mutex<long> m(0);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto g = m.lock();
        ++**g;  // a plain increment: ThreadSanitizer reports any overlap
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), long(kThreads) * kEach);
}

TEST(RuntimeMutex, GuardMovesToAnotherThreadAndIsReleasedThere) {
  Mutex<std::string> m("a");
  auto g = m.lock();
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(m.try_lock().has_value());
  std::thread([g = std::move(*g)]() mutable {
    g->append("b");
    g.unlock();
    EXPECT_FALSE(g.held());
  }).join();
  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ab");
}

// Parks each waiter in turn (seen through the manual clock), so arrival order is known.
struct Arrivals {
  ManualClock clock;
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::vector<std::future<void>> waiters;

  void record(const std::string& name) {
    std::lock_guard lk(log_mutex);
    log.push_back(name);
  }
  template <class Acquire>
  void arrive(const std::string& name, Acquire acquire) {
    waiters.push_back(run_async([this, name, acquire] {
      auto g = acquire(Deadline::after(1h, clock));
      ASSERT_TRUE(g.ok());
      record(name);
    }));
    ASSERT_TRUE(clock.wait_for_sleepers(waiters.size()));
  }
  void finish() {
    for (auto& w : waiters) w.get();
  }
};

TEST(RuntimeRwLock, ServesWaitersInArrivalOrderAndReadersDoNotOvertakeAWaitingWriter) {
  RwLock<int> l;
  auto holder = l.read();
  Arrivals a;
  auto write = [&](const Deadline& d) { return l.write(d); };
  auto read = [&](const Deadline& d) { return l.read(d); };
  a.arrive("w1", write);
  // The lock is only read-held, yet a new reader must queue behind the waiting writer.
  EXPECT_FALSE(l.try_read().has_value());
  a.arrive("r1", read);
  a.arrive("r2", read);
  a.arrive("w2", write);
  a.arrive("r3", read);
  holder->unlock();
  a.finish();
  ASSERT_EQ(a.log.size(), 5u);
  EXPECT_EQ(a.log[0], "w1");
  EXPECT_TRUE((a.log[1] == "r1" && a.log[2] == "r2") || (a.log[1] == "r2" && a.log[2] == "r1"));
  EXPECT_EQ(a.log[3], "w2");
  EXPECT_EQ(a.log[4], "r3");
}

// A request tells when it stands in the queue (or holds the lock), before it is served: each
// request made after that one's word is served after it.
TEST(RuntimeRwLock, ARequestTellsWhenItStandsInLine) {
  RwLock<int> l;
  auto holder = l.write();
  std::vector<std::future<void>> waiters;
  std::mutex mu;
  std::vector<int> served;
  for (int i = 0; i < 6; ++i) {
    std::promise<void> queued;
    auto in_line = queued.get_future();
    waiters.push_back(run_async([&, i, queued = std::move(queued)]() mutable {
      const TellInLine told([&] { queued.set_value(); });
      // Noted while the lock is still held, so that the one served next cannot note itself first.
      auto note = [&](auto guard) {
        ASSERT_TRUE(guard.ok());
        std::lock_guard lock(mu);
        served.push_back(i);
      };
      if (i % 2) {
        note(l.read(Deadline::after(testing::kSafety)));
      } else {
        note(l.write(Deadline::after(testing::kSafety)));
      }
    }));
    ASSERT_EQ(in_line.wait_for(testing::kSafety), std::future_status::ready);  // while the lock is held
  }
  holder->unlock();
  for (auto& w : waiters) w.get();
  // Writers and readers alternate, so each is served alone, in the order they stood in line.
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(RuntimeMutex, ServesWaitersInArrivalOrder) {
  Mutex<> m;
  auto holder = m.lock();
  Arrivals a;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (const auto& n : names) a.arrive(n, [&](const Deadline& d) { return m.lock(d); });
  holder->unlock();
  a.finish();
  EXPECT_EQ(a.log, names);
}

TEST(RuntimeRwLock, ReadersBehindAWriterThatGivesUpGetIn) {
  for (bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancelled" : "timed out");
    RwLock<int> l;
    auto holder = l.read();
    ManualClock clock;
    CancellationToken token;
    auto writer = run_async([&] { return l.write(Until(Deadline::after(10s, clock), token)).ok(); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto reader = run_async([&] { return l.read(Deadline::after(1h, clock)).ok(); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    if (by_cancel) {
      token.cancel();
    } else {
      clock.advance(10s);
    }
    EXPECT_FALSE(writer.get());
    EXPECT_TRUE(reader.get());  // while the first reader still holds the lock
    EXPECT_TRUE(holder->held());
  }
}

TEST(RuntimeRwLock, WritersSeeConsistentStateUnderContention) {
  struct Pair {
    long a = 0, b = 0;
  };
  RwLock<Pair> l;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto g = l.write();
        ++(*g)->a;
        ++(*g)->b;
      }
    });
  }
  std::atomic<long> reads{0};
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      // At least one read each, even when the writers are done before this thread runs.
      do {
        auto g = l.read(5s);
        ASSERT_TRUE(g.ok());
        EXPECT_EQ((*g)->a, (*g)->b);
        ++reads;
      } while (!stop);
    });
  }
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  auto g = l.read();
  EXPECT_EQ((*g)->a, 1500);
  EXPECT_GT(reads.load(), 0);
}

TEST(RuntimeRwLock, GuardsCanBeHeldAcrossOtherWaits) {
  RwLock<int> l(0);
  auto [tx, rx] = channel<LockGuard<int>>(1);
  auto writer = run_async([&l, tx = tx] {
    auto g = l.write();
    **g = 42;
    ASSERT_TRUE(tx.send(std::move(*g)).ok());  // hand the held lock over
  });
  writer.get();
  EXPECT_FALSE(l.try_read().has_value());
  {
    auto g = rx.recv();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(**g, 42);
  }
  EXPECT_EQ(**l.try_read(), 42);
}

}  // namespace
}  // namespace qel::rt
