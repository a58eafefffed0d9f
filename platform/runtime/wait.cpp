/*
 * Implements parking, clocks, cancellation and the error values of the runtime's waits. A wait
 * registers its Parker with the token and, while parked on a manual clock, with that clock; each
 * of them only unparks it, and the waiting thread then checks for itself why it woke. Wakes may
 * therefore be early or repeated, but must not be lost. Callbacks of a token run without its lock
 * held.
 */
#include "platform/runtime/wait.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace qel::rt {

namespace {
constexpr std::string_view kLaggedPrefix = "lagged by ";
}

Error timeout_error() { return Error("deadline elapsed", errc::kTimeout); }
Error cancelled_error() { return Error("operation cancelled", errc::kCancelled); }
Error closed_error() { return Error("channel closed", errc::kClosed); }
Error full_error() { return Error("channel full", errc::kFull); }
Error empty_error() { return Error("channel empty", errc::kEmpty); }
Error lagged_error(uint64_t missed) {
  return Error(std::string(kLaggedPrefix) + std::to_string(missed), errc::kLagged);
}

// Reads the number back from the message text, so the prefix must stay the one lagged_error
// writes: "lagged by 12" is parsed from its eleventh character and gives 12. Text that is no
// number leaves 0.
uint64_t lagged_count(const Error& e) {
  if (!is_lagged(e) || e.message.size() <= kLaggedPrefix.size()) return 0;
  uint64_t n = 0;
  const char* first = e.message.data() + kLaggedPrefix.size();
  std::from_chars(first, e.message.data() + e.message.size(), n);
  return n;
}

namespace detail {

void Parker::unpark() {
  // Notify under the lock: once the lock is released the parked thread may return and
  // destroy this parker.
  std::lock_guard lk(m_);
  notified_ = true;
  cv_.notify_one();
}

void Parker::park() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return notified_; });
  // Consumes the wake, so the next park blocks again. Several unparks before this point count as
  // one.
  notified_ = false;
}

void Parker::park_until(TimePoint real_deadline) {
  std::unique_lock lk(m_);
  cv_.wait_until(lk, real_deadline, [&] { return notified_; });
  notified_ = false;
}

// The parker may already be gone, as wake_one takes off the one it wakes; that is not an error.
void WaitList::remove(Parker* p) {
  auto it = std::find(parkers_.begin(), parkers_.end(), p);
  if (it != parkers_.end()) parkers_.erase(it);
}

// Leaves the parkers on the list; each waiter removes its own through `unpoll` when it runs again.
void WaitList::wake_all() {
  for (Parker* p : parkers_) p->unpark();
}

bool WaitList::wake_one() {
  if (parkers_.empty()) return false;
  Parker* p = parkers_.back();
  parkers_.pop_back();
  p->unpark();
  return true;
}

}  // namespace detail

const Clock& system_clock() {
  // Never destroyed: workers of the process-wide runtime may still consult it during exit.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard lk(m_);
  return now_;
}

// The time check and the registration share one lock with advance and set, so a clock move is
// either seen here or finds the parker on the list.
void ManualClock::park_until(detail::Parker& p, TimePoint deadline) const {
  {
    std::lock_guard lk(m_);
    if (now_ >= deadline) return;
    sleepers_.push_back(&p);
    sleepers_changed_.notify_all();
  }
  // Parks without the clock's lock, which advance needs. An unpark that comes before this line is
  // kept by the parker.
  p.park();
  std::lock_guard lk(m_);
  // The entry must go before the caller destroys its parker, or a later advance would unpark a
  // dead one.
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &p));
  sleepers_changed_.notify_all();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lk(m_);
  now_ += d;
  // Wakes every sleeper whatever its deadline; those with time left find nothing expired and park
  // again.
  for (auto* p : sleepers_) p->unpark();
}

void ManualClock::set(TimePoint t) {
  std::lock_guard lk(m_);
  now_ = t;
  for (auto* p : sleepers_) p->unpark();
}

size_t ManualClock::sleepers() const {
  std::lock_guard lk(m_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return sleepers_changed_.wait_for(lk, limit, [&] { return sleepers_.size() >= n; });
}

Duration Deadline::remaining() const {
  if (is_never()) return Duration::max();
  // With a deadline at 10 s and the clock at 12 s the difference is -2 s, and zero is answered.
  return std::max(Duration::zero(), at_ - clock_->now());
}

void Deadline::park(detail::Parker& p) const {
  if (is_never()) {
    p.park();
  } else {
    clock_->park_until(p, at_);
  }
}

// ---- cancellation ----

namespace detail {

// State shared by all copies of a token. `m` guards the callback list and the running fields;
// `cancelled` is set under it but may be read without it.
struct CancelState {
  std::mutex m;
  std::condition_variable callback_done;
  std::atomic<bool> cancelled{false};
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // the callback being run by cancel(), if any
  std::thread::id running_thread;
  CancelRegistration parent;  // a child's link to its parent

  void cancel() {
    std::unique_lock lk(m);
    // Only the first cancel goes on to run callbacks; a later one returns at once, even while the
    // first is still running them.
    if (cancelled.exchange(true)) return;
    while (!callbacks.empty()) {
      auto [id, fn] = std::move(callbacks.front());
      callbacks.pop_front();
      running_id = id;
      running_thread = std::this_thread::get_id();
      // The callback runs unlocked so that it can use this token, for example drop its own
      // registration.
      lk.unlock();
      fn();
      lk.lock();
      running_id = 0;
      callback_done.notify_all();
    }
  }

  // A callback still in the list is removed and will not run. Otherwise it has run or is running,
  // and the call waits until `running_id` is no longer this id.
  void unregister(uint64_t id) {
    std::unique_lock lk(m);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        auto fn = std::move(it->second);
        callbacks.erase(it);
        lk.unlock();
        return;  // fn is destroyed outside the lock
      }
    }
    // A callback that drops its own registration would wait for itself forever, so the cancelling
    // thread skips the wait.
    if (running_thread != std::this_thread::get_id()) {
      callback_done.wait(lk, [&] { return running_id != id; });
    }
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Drops the old registration first, which may wait for its callback to finish.
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (state_) {
    state_->unregister(id_);
    state_.reset();
    id_ = 0;
  }
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The parent's callback holds the child weakly, so a parent that lives long does not keep
  // dropped children alive. The child's state owns the registration and unregisters when it dies.
  // If the parent is already cancelled, on_cancel runs the lambda at once and the child is
  // returned cancelled.
  std::weak_ptr<detail::CancelState> weak = c.state_;
  c.state_->parent = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return c;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  // Flag and list are checked under the lock that cancel takes to set the flag, so a callback is
  // either queued before the list is drained or run here, never both or neither.
  std::unique_lock lk(state_->m);
  if (state_->cancelled.load()) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(fn));
  return CancelRegistration(state_, id);
}

Status CancellationToken::wait(Deadline d) const {
  Status s = sleep_until(d, *this);
  if (!s.ok()) return Ok();  // cancelled
  // The sleep ended by its deadline, but a cancel may have come in the meantime; it counts as
  // cancelled.
  if (is_cancelled()) return Ok();
  return Err(timeout_error());
}

namespace detail {

WaitScope::WaitScope(const Until& u) : until_(u) {
  if (until_.cancel) {
    // With a token already cancelled the callback runs right here, and the parker keeps that wake.
    reg_ = until_.cancel->on_cancel([this] { parker_.unpark(); });
  }
}

std::optional<Error> WaitScope::stop_reason() const {
  if (cancelled()) return cancelled_error();
  if (until_.deadline.expired()) return timeout_error();
  return std::nullopt;
}

}  // namespace detail

Status sleep_until(Deadline d, const std::optional<CancellationToken>& cancel) {
  Until u = cancel ? Until(d, *cancel) : Until(d);
  // Nothing ever becomes ready: the loop ends by deadline or cancellation.
  auto r = detail::block(
      u, [](detail::Parker*) -> std::optional<Status> { return std::nullopt; }, [](detail::Parker*) {});
  // For a sleep, reaching the deadline is success, so the timeout becomes Ok and only a
  // cancellation stays an error. Without deadline and token it never returns.
  if (!r.ok() && is_timeout(r.error())) return Ok();
  return r;
}

}  // namespace qel::rt
