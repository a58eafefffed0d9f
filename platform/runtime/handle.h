// What the channel kinds share: the state's lock and handle counts (SharedCore), a shared
// pointer that tells the state when a sender or receiver handle appears or goes away
// (Attached), and the blocking / non-blocking receive built on a receiver's poll.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/wait.h"

namespace qel::rt::detail {

struct SenderRole {};
struct ReceiverRole {};

// The part every channel state shares: its lock, its handle counts and the parkers waiting to
// receive. The last sender leaving wakes those parkers so they can see the channel closed.
struct SharedCore {
  std::mutex m;
  size_t senders = 0;
  size_t receivers = 0;
  WaitList waiters;

  void attach(SenderRole) {
    std::lock_guard lk(m);
    ++senders;
  }
  void detach(SenderRole) {
    std::lock_guard lk(m);
    if (--senders == 0) waiters.wake_all();
  }
  void attach(ReceiverRole) {
    std::lock_guard lk(m);
    ++receivers;
  }
  void detach(ReceiverRole) {
    std::lock_guard lk(m);
    --receivers;
  }
  size_t receiver_count() {
    std::lock_guard lk(m);
    return receivers;
  }
  void unpoll(Parker* p) {
    std::lock_guard lk(m);
    waiters.remove(p);
  }
};

// The blocking and the non-blocking receive of any receiver with poll_recv/unpoll_recv.
template <class R>
auto recv_blocking(R& r, const Until& u) {
  return block(
      u, [&](Parker* p) { return r.poll_recv(p); }, [&](Parker* p) { r.unpoll_recv(p); });
}
template <class R>
auto recv_now(R& r) -> typename decltype(r.poll_recv(nullptr))::value_type {
  if (auto x = r.poll_recv(nullptr)) return std::move(*x);
  return Err(empty_error());
}

// Core must provide attach(Role) and detach(Role); detach runs without any lock held.
template <class Core, class Role>
class Attached {
 public:
  Attached() = default;
  explicit Attached(std::shared_ptr<Core> c) : core_(std::move(c)) {
    if (core_) core_->attach(Role{});
  }
  Attached(const Attached& o) : Attached(o.core_) {}
  Attached(Attached&& o) noexcept = default;
  Attached& operator=(Attached o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Attached() { reset(); }

  void reset() {
    if (auto c = std::move(core_)) c->detach(Role{});
  }
  Core* operator->() const { return core_.get(); }
  Core& operator*() const { return *core_; }
  explicit operator bool() const { return core_ != nullptr; }
  const std::shared_ptr<Core>& shared() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qel::rt::detail
