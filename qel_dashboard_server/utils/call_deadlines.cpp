/*
 * Keeps the pending deadlines in one process-wide map ordered by time and runs their callbacks
 * from a single background thread. watch_deadline adds an entry and forget_deadline takes it out;
 * whichever of forget and the thread removes the entry first, under the mutex, decides whether the
 * callback runs. The thread starts with the first watch and is detached.
 */
#include "qel_dashboard_server/utils/call_deadlines.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qel::dashboard_server::utils {
namespace {

using Clock = std::chrono::system_clock;

class DeadlineWatch {
 public:
  static DeadlineWatch& instance() {
    static DeadlineWatch* watch = new DeadlineWatch();  // never destroyed: its thread runs until the process ends
    return *watch;
  }

  DeadlineWatchId watch(Clock::time_point at, std::function<void()> expire) {
    std::lock_guard lk(m_);
    const DeadlineWatchId id = ++last_id_;
    // The id in the key keeps calls with equal deadlines apart. Map iterators stay valid while
    // other entries come and go, so by_id_ can hold them.
    auto it = by_time_.emplace(std::make_pair(at, id), std::move(expire)).first;
    by_id_.emplace(id, it);
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    // Only a new earliest entry shortens the thread's wait; a later one is seen when the thread
    // next looks.
    if (it == by_time_.begin()) cv_.notify_one();
    return id;
  }

  bool forget(DeadlineWatchId id) {
    std::lock_guard lk(m_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    by_time_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

 private:
  using Entries = std::map<std::pair<Clock::time_point, DeadlineWatchId>, std::function<void()>>;

  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      if (by_time_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = by_time_.begin();
      if (Clock::now() < first->first.first) {
        cv_.wait_until(lk, first->first.first);
        continue;
      }
      // The entry leaves both maps before the lock is dropped, so a forget from here on answers
      // false. Running unlocked lets the callback itself call watch or forget.
      std::function<void()> expire = std::move(first->second);
      by_id_.erase(first->first.second);
      by_time_.erase(first);
      lk.unlock();
      expire();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  Entries by_time_;
  std::unordered_map<DeadlineWatchId, Entries::iterator> by_id_;
  DeadlineWatchId last_id_ = 0;
  bool running_ = false;
};

}  // namespace

std::optional<DeadlineWatchId> watch_deadline(Clock::time_point deadline, std::function<void()> expire) {
  // gRPC gives a call without a deadline one at the end of time.
  if (deadline >= Clock::now() + std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return DeadlineWatch::instance().watch(deadline, std::move(expire));
}

bool forget_deadline(DeadlineWatchId id) { return DeadlineWatch::instance().forget(id); }

}  // namespace qel::dashboard_server::utils
