// Broadcast: every receiver sees every message sent after it subscribed, as long as it keeps up.
// The channel retains the last `capacity` messages. A receiver that fell further behind gets
// the error "lagged by N" once (N messages skipped) and then continues from the oldest message
// still retained.
//
//   auto [tx, rx] = rt::broadcast<Status>(64);
//   auto rx2 = tx.subscribe();        // sees messages sent from now on
//   tx.send(s);                       // error "closed" when nobody is subscribed
//   auto m = rx.recv();               // message, "lagged by N", or "closed" once senders are gone
#pragma once

#include <deque>
#include <optional>

#include "platform/runtime/handle.h"
#include "platform/runtime/wait.h"

namespace qel::rt {

namespace detail {

template <class T>
struct BroadcastCore : SharedCore {
  explicit BroadcastCore(size_t cap) : capacity(cap) {}

  std::deque<T> ring;      // the retained messages, oldest first
  uint64_t first_seq = 0;  // sequence number of ring.front()
  size_t capacity;

  uint64_t end_seq() const { return first_seq + ring.size(); }

  Result<size_t> send(T v) {
    std::optional<T> evicted;  // destroyed after the lock is released
    std::lock_guard lk(m);
    if (receivers == 0) return Err(closed_error());
    ring.push_back(std::move(v));
    if (ring.size() > capacity) {
      evicted.emplace(std::move(ring.front()));
      ring.pop_front();
      ++first_seq;
    }
    waiters.wake_all();
    return receivers;
  }

  std::optional<Result<T>> poll(uint64_t& next, Parker* p) {
    std::lock_guard lk(m);
    if (next < first_seq) {
      uint64_t missed = first_seq - next;
      next = first_seq;
      return Err(lagged_error(missed));
    }
    if (next < end_seq()) return Result<T>(ring[next++ - first_seq]);
    if (senders == 0) return Err(closed_error());
    if (p) waiters.add(p);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;

  // Sends a copy to every current receiver; answers how many there are. Error "closed" (and
  // the message is dropped) when there are none.
  Result<size_t> send(T v) const { return core_->send(std::move(v)); }
  // A receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const;
  size_t receiver_count() const { return core_->receiver_count(); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : core_(std::move(c)) {}
  detail::Attached<detail::BroadcastCore<T>, detail::SenderRole> core_;
};

// Copies of a receiver each see every message, starting from the copy's position.
template <class T>
class BroadcastReceiver {
 public:
  using value_type = T;
  BroadcastReceiver() = default;

  Result<T> recv(const Until& u = {}) { return detail::recv_blocking(*this, u); }
  Result<T> try_recv() { return detail::recv_now(*this); }
  // A new receiver at the newest end (it does not see what this one has not read yet).
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(core_.shared()); }

  std::optional<Result<T>> poll_recv(detail::Parker* p) { return core_->poll(next_, p); }
  void unpoll_recv(detail::Parker* p) { core_->unpoll(p); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c) : core_(std::move(c)) {
    std::lock_guard lk(core_->m);
    next_ = core_->end_seq();
  }
  detail::Attached<detail::BroadcastCore<T>, detail::ReceiverRole> core_;
  uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(core_.shared());
}

// A broadcast channel retaining the last `capacity` messages (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity);
  return {BroadcastSender<T>(core), BroadcastReceiver<T>(core)};
}

}  // namespace qel::rt
