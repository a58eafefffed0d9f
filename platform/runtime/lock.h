// Fair locks whose guards are plain movable values: a guard may be kept across other waits,
// moved to another thread and released there. Waiters are served strictly in arrival order: a
// reader arriving while a writer waits queues behind the writer, and consecutive readers at the
// head of the queue enter together.
//
//   rt::RwLock<Db> db;
//   { auto g = db.read(); use(**g); }          // shared
//   if (auto g = db.write(Deadline::after(1s))) (*g)->reset();  // exclusive, bounded wait
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime/wait.h"

namespace qel::rt {

template <class V>
class LockGuard;

namespace detail {

// The queue and the counts behind Mutex and RwLock.
class FairLock {
 public:
  // Errors: timeout, cancelled (and then the lock is not held).
  Status acquire(bool exclusive, const Until& u);
  // Succeeds only when nobody holds a conflicting lock and nobody is queued.
  bool try_acquire(bool exclusive);
  void release(bool exclusive);

 private:
  struct Request {
    bool exclusive;
    Parker* parker;
    bool granted = false;
  };
  bool free_for(bool exclusive) const { return !writer_ && (!exclusive || readers_ == 0); }
  void take(bool exclusive);
  void grant_locked();

  std::mutex m_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Request*> queue_;
};

// Releases one hold of a FairLock when destroyed or unlocked; movable.
class LockHold {
 public:
  LockHold() = default;
  LockHold(FairLock* l, bool exclusive) : lock_(l), exclusive_(exclusive) {}
  LockHold(LockHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
  LockHold& operator=(LockHold&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
      exclusive_ = o.exclusive_;
    }
    return *this;
  }
  ~LockHold() { unlock(); }
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->release(exclusive_);
  }
  bool held() const { return lock_ != nullptr; }

 private:
  FairLock* lock_ = nullptr;
  bool exclusive_ = false;
};

template <class V>
Result<LockGuard<V>> acquire_guard(FairLock& l, bool exclusive, const Until& u, V* v);
template <class V>
std::optional<LockGuard<V>> try_guard(FairLock& l, bool exclusive, V* v);

}  // namespace detail

// A guard giving access to the value of type V (const for shared guards). Releasing it early
// with unlock() leaves it empty; the lock must outlive its guards.
template <class V>
class LockGuard {
 public:
  LockGuard() = default;
  V& operator*() const { return *value_; }
  V* operator->() const { return value_; }
  void unlock() {
    hold_.unlock();
    value_ = nullptr;
  }
  bool held() const { return hold_.held(); }

 private:
  template <class W>
  friend Result<LockGuard<W>> detail::acquire_guard(FairLock&, bool, const Until&, W*);
  template <class W>
  friend std::optional<LockGuard<W>> detail::try_guard(FairLock&, bool, W*);
  LockGuard(detail::LockHold h, V* v) : hold_(std::move(h)), value_(v) {}
  detail::LockHold hold_;
  V* value_ = nullptr;
};

namespace detail {

template <class V>
Result<LockGuard<V>> acquire_guard(FairLock& l, bool exclusive, const Until& u, V* v) {
  if (auto s = l.acquire(exclusive, u); !s.ok()) return Err(std::move(s).error());
  return LockGuard<V>(LockHold(&l, exclusive), v);
}
template <class V>
std::optional<LockGuard<V>> try_guard(FairLock& l, bool exclusive, V* v) {
  if (!l.try_acquire(exclusive)) return std::nullopt;
  return LockGuard<V>(LockHold(&l, exclusive), v);
}

}  // namespace detail

// A fair mutual-exclusion lock around a value (std::monostate for a bare lock).
template <class T = std::monostate>
class Mutex {
 public:
  using Guard = LockGuard<T>;
  Mutex() = default;
  explicit Mutex(T v) : value_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Errors: timeout, cancelled.
  Result<Guard> lock(const Until& u = {}) { return detail::acquire_guard(lock_, true, u, &value_); }
  std::optional<Guard> try_lock() { return detail::try_guard(lock_, true, &value_); }

 private:
  detail::FairLock lock_;
  T value_{};
};

// A fair read-write lock around a value (std::monostate for a bare lock).
template <class T = std::monostate>
class RwLock {
 public:
  using ReadGuard = LockGuard<const T>;
  using WriteGuard = LockGuard<T>;
  RwLock() = default;
  explicit RwLock(T v) : value_(std::move(v)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Errors: timeout, cancelled.
  Result<ReadGuard> read(const Until& u = {}) { return detail::acquire_guard<const T>(lock_, false, u, &value_); }
  Result<WriteGuard> write(const Until& u = {}) { return detail::acquire_guard(lock_, true, u, &value_); }
  std::optional<ReadGuard> try_read() { return detail::try_guard<const T>(lock_, false, &value_); }
  std::optional<WriteGuard> try_write() { return detail::try_guard(lock_, true, &value_); }

 private:
  detail::FairLock lock_;
  T value_{};
};

}  // namespace qel::rt
