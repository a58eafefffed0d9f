// The waiting core of the runtime: clocks, deadlines, cancellation tokens and the one blocking
// loop every primitive uses. A blocked call parks its thread on a Parker; whatever can end the
// wait (the primitive's state changing, the clock passing the deadline, the token being
// cancelled) unparks it, and the call re-checks its condition under the primitive's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace qel::rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Error kinds carried in qel::Error::kind by the runtime's operations.
namespace errc {
inline constexpr const char* kTimeout = "timeout";              // the deadline passed
inline constexpr const char* kCancelled = "cancelled";          // the wait's token was cancelled
inline constexpr const char* kClosed = "closed";                // the other side is gone or closed
inline constexpr const char* kFull = "full";                    // try_send on a full channel
inline constexpr const char* kEmpty = "empty";                  // try_recv with nothing ready
inline constexpr const char* kLagged = "lagged";                // broadcast receiver fell behind
inline constexpr const char* kPanicked = "panicked";            // a task threw
inline constexpr const char* kTaskCancelled = "task_cancelled"; // a task was dropped unrun
}  // namespace errc

Error timeout_error();
Error cancelled_error();
Error closed_error();
Error lagged_error(uint64_t missed);
Error full_error();
Error empty_error();

inline bool is_timeout(const Error& e) { return e.kind == errc::kTimeout; }
inline bool is_cancelled(const Error& e) { return e.kind == errc::kCancelled; }
inline bool is_closed(const Error& e) { return e.kind == errc::kClosed; }
inline bool is_lagged(const Error& e) { return e.kind == errc::kLagged; }
// How many messages a "lagged by N" error skipped (0 for any other error).
uint64_t lagged_count(const Error& e);

namespace detail {

// One blocked thread. unpark() may come from any thread, any number of times; a wake that
// arrives before the thread parks is kept, so none is lost.
class Parker {
 public:
  void unpark();
  void park();
  void park_until(TimePoint real_deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The parkers waiting on one primitive; always used under that primitive's lock.
class WaitList {
 public:
  void add(Parker* p) { parkers_.push_back(p); }
  void remove(Parker* p);
  void wake_all();
  // Wakes the parker added last and takes it off the list, so that the next wake reaches another
  // one; false when none waits.
  bool wake_one();
  bool empty() const { return parkers_.empty(); }

 private:
  std::vector<Parker*> parkers_;
};

}  // namespace detail

// A source of time. Waits with a deadline park through the deadline's clock, so a test that
// injects a ManualClock decides when deadlines pass.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until `p` is unparked or `deadline` has passed on this clock (spurious returns allowed).
  virtual void park_until(detail::Parker& p, TimePoint deadline) const = 0;
};

// The monotonic system clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void park_until(detail::Parker& p, TimePoint deadline) const override { p.park_until(deadline); }
};
const Clock& system_clock();

// A clock that moves only when told to. Starts at TimePoint{}.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  void park_until(detail::Parker& p, TimePoint deadline) const override;
  void advance(Duration d);
  void set(TimePoint t);
  // Number of threads currently parked on a deadline of this clock.
  size_t sleepers() const;
  // Test helper: waits (in real time, up to `limit`) until at least `n` threads are parked.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable sleepers_changed_;
  mutable std::vector<detail::Parker*> sleepers_;
  TimePoint now_{};
};

// A point in time on a given clock, or never. The clock must outlive the deadline.
class Deadline {
 public:
  Deadline() = default;  // never
  static Deadline never() { return {}; }
  static Deadline at(TimePoint t, const Clock& c = system_clock()) { return Deadline(t, &c); }
  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> d, const Clock& c = system_clock()) {
    return Deadline(c.now() + std::chrono::duration_cast<Duration>(d), &c);
  }

  bool is_never() const { return clock_ == nullptr; }
  bool expired() const { return clock_ != nullptr && clock_->now() >= at_; }
  TimePoint time() const { return at_; }
  const Clock* clock() const { return clock_; }
  // Time left (zero once passed; Duration::max() for never).
  Duration remaining() const;
  // Parks `p` until unparked or this deadline passes.
  void park(detail::Parker& p) const;

 private:
  Deadline(TimePoint t, const Clock* c) : at_(t), clock_(c) {}
  TimePoint at_{};
  const Clock* clock_ = nullptr;
};

namespace detail {
struct CancelState;
}

// Keeps a callback registered on a token; dropping it unregisters the callback. When the
// callback is running on another thread at that moment, the drop waits for it to finish.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

// A shared cancellation flag. Copies share the flag; a child is cancelled with its parent but
// can also be cancelled alone. Any wait can take a token and then ends with "cancelled".
class CancellationToken {
 public:
  CancellationToken();  // a fresh, uncancelled token
  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child() const;
  // Waits until cancelled (Ok) or until `d` passes (timeout error).
  Status wait(Deadline d = {}) const;
  // Runs `fn` once when the token is cancelled, on the cancelling thread; at once (on this
  // thread) when it already is. `fn` must not throw.
  CancelRegistration on_cancel(std::function<void()> fn) const;

  bool operator==(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// What bounds a wait: a deadline (never by default) and an optional token.
//   rx.recv();                       rx.recv(50ms);
//   rx.recv(Deadline::after(1s, clock));  rx.recv({deadline, token});  rx.recv(token);
struct Until {
  Deadline deadline;
  std::optional<CancellationToken> cancel;

  Until() = default;
  Until(Deadline d) : deadline(d) {}
  Until(CancellationToken t) : cancel(std::move(t)) {}
  Until(Deadline d, CancellationToken t) : deadline(d), cancel(std::move(t)) {}
  template <class Rep, class Period>
  Until(std::chrono::duration<Rep, Period> d) : deadline(Deadline::after(d)) {}
};

namespace detail {

// One blocking call: owns the parker and keeps it registered with the token for the call.
class WaitScope {
 public:
  explicit WaitScope(const Until& u);
  Parker& parker() { return parker_; }
  bool cancelled() const { return until_.cancel && until_.cancel->is_cancelled(); }
  // Why the wait must end now, if it must: cancellation first, then the deadline.
  std::optional<Error> stop_reason() const;
  void park() { until_.deadline.park(parker_); }

 private:
  const Until& until_;
  Parker parker_;
  CancelRegistration reg_;  // declared after parker_: unregistered before the parker dies
};

// The blocking loop. `poll(Parker*)` runs the attempt under the primitive's lock and returns
// the outcome when ready; otherwise it has added the parker to the primitive's wait list, and
// `unpoll(Parker*)` removes it again. Cancellation wins over readiness; readiness wins over an
// expired deadline (a ready operation never fails with a timeout).
template <class Poll, class Unpoll>
auto block(const Until& u, Poll&& poll, Unpoll&& unpoll) -> typename decltype(poll(nullptr))::value_type {
  WaitScope ws(u);
  for (;;) {
    if (ws.cancelled()) return Err(cancelled_error());
    if (auto r = poll(&ws.parker())) return std::move(*r);
    if (auto why = ws.stop_reason()) {
      unpoll(&ws.parker());
      return Err(std::move(*why));
    }
    ws.park();
    unpoll(&ws.parker());
  }
}

}  // namespace detail

// Sleeps until `d` passes (Ok) unless `cancel` is cancelled first ("cancelled" error).
Status sleep_until(Deadline d, const std::optional<CancellationToken>& cancel = std::nullopt);

template <class Rep, class Period>
Status sleep_for(std::chrono::duration<Rep, Period> d, const Clock& clock,
                 const std::optional<CancellationToken>& cancel = std::nullopt) {
  return sleep_until(Deadline::after(d, clock), cancel);
}
template <class Rep, class Period>
Status sleep_for(std::chrono::duration<Rep, Period> d, const std::optional<CancellationToken>& cancel = std::nullopt) {
  return sleep_until(Deadline::after(d), cancel);
}

}  // namespace qel::rt
