// The deadline and the cancellation of the call that the current thread serves, for waits deep
// inside an operation (a password hash waiting for its turn). The router sets them on the
// operation's thread for as long as the operation runs; elsewhere there is no deadline and no token.
#pragma once

#include <chrono>
#include <optional>

#include "platform/runtime/runtime.h"

namespace qel::dashboard_server::utils {

struct CallContext {
  rt::Deadline deadline;                        // never when the call has none
  std::optional<rt::CancellationToken> cancel;  // cancelled when the caller goes away
  rt::Until until() const {
    rt::Until u(deadline);
    u.cancel = cancel;
    return u;
  }
};

namespace detail {
inline CallContext*& current_call_slot() {
  thread_local CallContext* current = nullptr;
  return current;
}
}  // namespace detail

// The context of the call this thread serves (an empty one outside a call).
inline CallContext current_call() {
  const CallContext* c = detail::current_call_slot();
  return c ? *c : CallContext{};
}

// Makes `context` the current call's for this thread until it goes out of scope.
class ScopedCallContext {
 public:
  explicit ScopedCallContext(CallContext context) : context_(std::move(context)), before_(detail::current_call_slot()) {
    detail::current_call_slot() = &context_;
  }
  ~ScopedCallContext() { detail::current_call_slot() = before_; }
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

 private:
  CallContext context_;
  CallContext* before_;
};

// A gRPC deadline (system clock; far in the future when the call has none) as a runtime deadline.
inline rt::Deadline deadline_from(std::chrono::system_clock::time_point at) {
  const auto now = std::chrono::system_clock::now();
  if (at >= now + std::chrono::hours(24 * 365 * 100)) return rt::Deadline::never();
  return rt::Deadline::after(at > now ? at - now : std::chrono::system_clock::duration::zero());
}

}  // namespace qel::dashboard_server::utils
