// Watch: one current value; receivers read it at any time and can wait for it to change.
//
//   auto [tx, rx] = rt::watch<State>(State{});
//   tx.send(next);                    // replaces the value, wakes changed()
//   rx.changed();                     // Ok once a value newer than the last seen arrived
//   State s = rx.borrow();
#pragma once

#include <optional>

#include "platform/runtime/handle.h"
#include "platform/runtime/wait.h"

namespace qel::rt {

namespace detail {

template <class T>
struct WatchCore : SharedCore {
  explicit WatchCore(T v) : value(std::move(v)) {}

  T value;
  uint64_t version = 0;

  template <class F>
  void modify(F&& f) {
    std::lock_guard lk(m);
    f(value);
    ++version;
    waiters.wake_all();
  }

  std::optional<Status> poll_changed(uint64_t& seen, Parker* p) {
    std::lock_guard lk(m);
    if (version != seen) {
      seen = version;
      return Ok();
    }
    if (senders == 0) return Err(closed_error());
    if (p) waiters.add(p);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;

  // Replaces the value (kept even when no receiver exists) and wakes every changed().
  void send(T v) const {
    using std::swap;
    {
      std::lock_guard lk(core_->m);
      swap(core_->value, v);
      ++core_->version;
      core_->waiters.wake_all();
    }
    // `v` now holds the old value and is destroyed outside the lock.
  }
  // Changes the value in place under the channel's lock; `f` must not touch this channel.
  template <class F>
  void send_modify(F&& f) const {
    core_->modify(std::forward<F>(f));
  }
  T borrow() const {
    std::lock_guard lk(core_->m);
    return core_->value;
  }
  WatchReceiver<T> subscribe() const;
  size_t receiver_count() const { return core_->receiver_count(); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : core_(std::move(c)) {}
  detail::Attached<detail::WatchCore<T>, detail::SenderRole> core_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(core_->m);
    return core_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(core_->m);
    seen_ = core_->version;
    return core_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(core_->m);
    return core_->version != seen_;
  }
  // Waits for a value this receiver has not seen and marks it seen. Error "closed" when every
  // sender is gone and nothing new is left; timeout, cancelled.
  Status changed(const Until& u = {}) {
    return detail::block(
        u, [&](detail::Parker* p) { return core_->poll_changed(seen_, p); },
        [&](detail::Parker* p) { core_->unpoll(p); });
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c) : core_(std::move(c)) {
    std::lock_guard lk(core_->m);
    seen_ = core_->version;
  }
  detail::Attached<detail::WatchCore<T>, detail::ReceiverRole> core_;
  uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(core_.shared());
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace qel::rt
