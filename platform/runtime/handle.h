// A shared pointer to a channel's state that tells the state when a handle of one role
// (sender or receiver) appears or goes away, so the state can count its senders and receivers.
#pragma once

#include <memory>
#include <utility>

namespace qel::rt::detail {

struct SenderRole {};
struct ReceiverRole {};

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
