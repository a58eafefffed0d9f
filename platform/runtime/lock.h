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
  template <class>
  friend class Mutex;
  template <class>
  friend class RwLock;
  LockGuard(detail::LockHold h, V* v) : hold_(std::move(h)), value_(v) {}
  detail::LockHold hold_;
  V* value_ = nullptr;
};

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
  Result<Guard> lock(const Until& u = {}) {
    if (auto s = lock_.acquire(true, u); !s.ok()) return Err(std::move(s).error());
    return Guard(detail::LockHold(&lock_, true), &value_);
  }
  std::optional<Guard> try_lock() {
    if (!lock_.try_acquire(true)) return std::nullopt;
    return Guard(detail::LockHold(&lock_, true), &value_);
  }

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
  Result<ReadGuard> read(const Until& u = {}) {
    if (auto s = lock_.acquire(false, u); !s.ok()) return Err(std::move(s).error());
    return ReadGuard(detail::LockHold(&lock_, false), &value_);
  }
  Result<WriteGuard> write(const Until& u = {}) {
    if (auto s = lock_.acquire(true, u); !s.ok()) return Err(std::move(s).error());
    return WriteGuard(detail::LockHold(&lock_, true), &value_);
  }
  std::optional<ReadGuard> try_read() {
    if (!lock_.try_acquire(false)) return std::nullopt;
    return ReadGuard(detail::LockHold(&lock_, false), &value_);
  }
  std::optional<WriteGuard> try_write() {
    if (!lock_.try_acquire(true)) return std::nullopt;
    return WriteGuard(detail::LockHold(&lock_, true), &value_);
  }

 private:
  detail::FairLock lock_;
  T value_{};
};

}  // namespace qel::rt
