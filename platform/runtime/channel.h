// Multi-producer channels (bounded and unbounded) and one-shot channels.
//
//   auto [tx, rx] = rt::channel<Item>(32);   // bounded: send blocks while 32 items wait
//   tx.send(item);                           // error "closed" once every receiver is gone
//   while (auto item = rx.recv()) use(*item);  // drains, then "closed" once every sender is gone
//
// Senders and receivers are cheap to copy. Copies of a receiver share one queue (each item goes
// to exactly one receiver), so one Receiver is the single-consumer case and copies give a
// multi-consumer work queue. A moved-from handle must not be used.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "platform/runtime/handle.h"
#include "platform/runtime/wait.h"

namespace qel::rt {

namespace detail {

template <class T>
struct ChannelCore : SharedCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}

  std::deque<T> queue;
  size_t capacity;      // 0: unbounded
  bool closed = false;  // by a receiver, or because every receiver is gone
  WaitList send_waiters;

  using SharedCore::attach;
  using SharedCore::detach;
  void detach(ReceiverRole) {
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(m);
    if (--receivers == 0) {
      close_locked();
      dropped.swap(queue);
    }
  }
  void close() {
    std::lock_guard lk(m);
    close_locked();
  }
  void close_locked() {
    closed = true;
    send_waiters.wake_all();
    waiters.wake_all();
  }

  std::optional<Status> poll_send(T& v, Parker* p) {
    std::lock_guard lk(m);
    if (closed) return Err(closed_error());
    if (capacity != 0 && queue.size() >= capacity) {
      if (p) send_waiters.add(p);
      return std::nullopt;
    }
    queue.push_back(std::move(v));
    waiters.wake_all();
    return Ok();
  }
  void unpoll_send(Parker* p) {
    std::lock_guard lk(m);
    send_waiters.remove(p);
  }

  std::optional<Result<T>> poll_recv(Parker* p) {
    std::lock_guard lk(m);
    if (!queue.empty()) {
      Result<T> r(std::move(queue.front()));
      queue.pop_front();
      send_waiters.wake_all();
      return r;
    }
    if (closed || senders == 0) return Err(closed_error());
    if (p) waiters.add(p);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;

  // Queues `v`, waiting while a bounded channel is full. Errors: closed, timeout, cancelled.
  Status send(T v, const Until& u = {}) const {
    auto* c = core_.operator->();
    return detail::block(
        u, [&](detail::Parker* p) { return c->poll_send(v, p); }, [&](detail::Parker* p) { c->unpoll_send(p); });
  }
  // Queues `v` only if there is room now. Errors: full, closed.
  Status try_send(T v) const {
    if (auto r = core_->poll_send(v, nullptr)) return std::move(*r);
    return Err(full_error());
  }
  // True once every receiver is gone or a receiver closed the channel.
  bool is_closed() const {
    std::lock_guard lk(core_->m);
    return core_->closed;
  }
  bool same_channel(const Sender& o) const { return core_.shared() == o.core_.shared(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  detail::Attached<detail::ChannelCore<T>, detail::SenderRole> core_;
};

template <class T>
class Receiver {
 public:
  using value_type = T;
  Receiver() = default;

  // The next item. Buffered items are still delivered after the channel closed; then the
  // error is "closed". Other errors: timeout, cancelled.
  Result<T> recv(const Until& u = {}) const { return detail::recv_blocking(*this, u); }
  // The next item if one is ready. Errors: empty, closed.
  Result<T> try_recv() const { return detail::recv_now(*this); }
  // Refuses further sends; items already queued can still be received.
  void close() const { core_->close(); }
  size_t size() const {
    std::lock_guard lk(core_->m);
    return core_->queue.size();
  }

  // For select.
  std::optional<Result<T>> poll_recv(detail::Parker* p) const { return core_->poll_recv(p); }
  void unpoll_recv(detail::Parker* p) const { core_->unpoll(p); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  detail::Attached<detail::ChannelCore<T>, detail::ReceiverRole> core_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---- one-shot ----

namespace detail {

// `senders` is 1 until the sender has sent or gone away.
template <class T>
struct OneshotCore : SharedCore {
  std::optional<T> value;

  using SharedCore::attach;
  using SharedCore::detach;
  void detach(ReceiverRole) {
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(m);
    --receivers;
    dropped.swap(value);
  }

  std::optional<Result<T>> poll_recv(Parker* p) {
    std::lock_guard lk(m);
    if (value) {
      Result<T> r(std::move(*value));
      value.reset();
      return r;
    }
    if (senders == 0) return Err(closed_error());
    if (p) waiters.add(p);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers the value; the sender is spent afterwards. Error "closed" when the receiver is gone.
  Status send(T v) {
    if (!core_) return Err(closed_error());
    auto core = core_.shared();
    Status s;
    {
      std::lock_guard lk(core->m);
      if (core->receivers == 0) {
        s = Err(closed_error());
      } else {
        core->value.emplace(std::move(v));
        core->waiters.wake_all();
      }
    }
    core_.reset();
    return s;
  }
  // True once the receiver is gone.
  bool is_closed() const {
    if (!core_) return true;
    return core_->receiver_count() == 0;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  detail::Attached<detail::OneshotCore<T>, detail::SenderRole> core_;
};

template <class T>
class OneshotReceiver {
 public:
  using value_type = T;
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value; "closed" if the sender went away without sending (or it was already taken).
  Result<T> recv(const Until& u = {}) { return detail::recv_blocking(*this, u); }
  Result<T> try_recv() { return detail::recv_now(*this); }
  // True when a value is waiting or none can come any more.
  bool is_ready() const {
    std::lock_guard lk(core_->m);
    return core_->value.has_value() || core_->senders == 0;
  }

  std::optional<Result<T>> poll_recv(detail::Parker* p) { return core_->poll_recv(p); }
  void unpoll_recv(detail::Parker* p) { core_->unpoll(p); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  detail::Attached<detail::OneshotCore<T>, detail::ReceiverRole> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace qel::rt
