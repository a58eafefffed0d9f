// The shared state of the dashboard connection: the connected dashboard client, if any. Empty
// until the dashboard connection command connects one. Callers of the dashboard hold the lock for
// the length of a call.
//
// The one header of src/ that brings in the protocol's generated messages: include it only where
// the client is used. It needs only the client library (qel_dashboard_client) and the shell's
// calls (qel_shell), so the libraries below the dashboard commands that hold or use the client (the
// start-up, the model download command) include it with those alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/footprint.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/turns.h"
#include "platform/shell/call.h"
#include "qel_dashboard/client.h"

namespace qel::app {

struct DashboardClientHolder {
  std::optional<qel_dashboard::DashboardClient> client;
  // The address the client was connected for, as the interface gave it (before the local
  // dashboard's placeholder address is resolved); empty while there is no client.
  std::string address;
  // While there is no client: the address of the last connection attempt that failed, whose
  // stored copy get_and_sync_dashboard answers (a dashboard down since the start); else empty.
  std::string unreached_address;
};

// The lock serves its waiters in the order they asked. A caller that makes a dashboard call takes
// it with write_for_call (read_for_call), which waits no longer than one call on the held client
// may take, and a quarter of that again: a holder that keeps the lock longer is stuck on a
// dashboard that does not answer (or in a long upload), and rather than queue every further
// command for a call bound each, the waiter gives up with an error that names the dashboard. So a
// command answers within about twice the call bound, however many wait.
//
// The dashboard is one thing of the command frame's call order (kDashboardThing): a dashboard
// command starts once the one sent before it stands in this lock's queue (or holds it), so the
// commands reach the dashboard, and see each other's changes, in the order they were sent, and
// each still gives up after the bound above. A caller waiting in the lock's queue holds no place
// among the calls under way (shell::CallWaits): the calls that need no dashboard get in meanwhile.
inline constexpr std::string_view kDashboardThing = "dashboard";

struct DashboardClientHolderState : rt::RwLock<DashboardClientHolder>,
                                    std::enable_shared_from_this<DashboardClientHolderState> {
  // Every way in names the dashboard in the call's footprint (common/footprint.h): a change of the
  // client or a call on it writes it, a look at it reads it.
  Result<ReadGuard> read(const rt::Until& u = {}) {
    footprint::touch(kDashboardThing, {}, footprint::Access::Read);
    return RwLock::read(u);
  }
  Result<WriteGuard> write(const rt::Until& u = {}) {
    footprint::touch(kDashboardThing, {}, footprint::Access::Write);
    return RwLock::write(u);
  }
  std::optional<ReadGuard> try_read() {
    footprint::touch(kDashboardThing, {}, footprint::Access::Read);
    return RwLock::try_read();
  }
  std::optional<WriteGuard> try_write() {
    footprint::touch(kDashboardThing, {}, footprint::Access::Write);
    return RwLock::try_write();
  }

  Result<WriteGuard> write_for_call() {
    const Wait w = wait();
    if (auto now = try_write()) {
      rt::in_line(kDashboardThing);
      return noted(Result<WriteGuard>(std::move(*now)), w);
    }
    const rt::TellInLine told(in_line());
    const shell::CallWaits waits;
    return noted(write(rt::Deadline::after(w.bound)), w);
  }
  // A change of the holder that keeps its place in the command order without waiting for the
  // lock, for a caller whose own work needs no holder (a new connection is made apart and then put
  // in): the place in the lock's queue is taken at once by a task of the runtime, which makes the
  // change given later once that place comes up, so the changes land in the order they were asked
  // for and the commands after this one see it. Destroyed without a change given, it makes none.
  // Fails when the state is not shared (the caller then waits with write_for_call) or the runtime
  // runs no task.
  class QueuedChange {
   public:
    using Change = std::function<void(DashboardClientHolder&)>;
    void give(Change change) {
      std::lock_guard lock(slot_->mu);
      slot_->change = std::move(change);
      slot_->given = true;
      slot_->cv.notify_all();
    }
    ~QueuedChange() {
      if (slot_ && !given()) give({});
    }
    QueuedChange(QueuedChange&&) = default;
    QueuedChange& operator=(QueuedChange&&) = delete;

   private:
    friend struct DashboardClientHolderState;
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool queued = false, failed = false, given = false;
      Change change;
      // Tells the caller waiting for the change's place in the queue that it has one, or failed;
      // `unless_told`: only when it was not told already.
      void tell(bool failed_now, bool unless_told = false) {
        std::lock_guard lock(mu);
        if (unless_told && queued) return;
        queued = true;
        failed = failed_now;
        cv.notify_all();
      }
    };
    explicit QueuedChange(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    bool given() {
      std::lock_guard lock(slot_->mu);
      return slot_->given;
    }
    std::shared_ptr<Slot> slot_;
  };
  Result<QueuedChange> queue_change() {
    auto self = weak_from_this().lock();
    if (!self) return Err(std::string("the dashboard connection is not shared"));
    footprint::touch(kDashboardThing, {}, footprint::Access::Write);
    auto slot = std::make_shared<QueuedChange::Slot>();
    // A task the runtime drops unrun (it shuts down, or can start no worker) fails the change.
    struct FailsUnrun {
      std::shared_ptr<QueuedChange::Slot> slot;
      explicit FailsUnrun(std::shared_ptr<QueuedChange::Slot> s) : slot(std::move(s)) {}
      FailsUnrun(FailsUnrun&&) = default;
      ~FailsUnrun() {
        if (slot) slot->tell(true, true);
      }
    };
    (void)rt::spawn([self, slot, unrun = FailsUnrun(slot)] {
      Result<WriteGuard> guard = [&] {
        const rt::TellInLine told([slot] { slot->tell(false); });
        return self->RwLock::write();
      }();
      if (!guard.ok()) return slot->tell(true);
      QueuedChange::Change change;
      {
        std::unique_lock lock(slot->mu);
        slot->cv.wait(lock, [&] { return slot->given; });
        change = std::move(slot->change);
      }
      if (change) change(**guard);
      self->remember(**guard);
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->queued; });
    if (slot->failed) return Err(std::string("the dashboard connection could not be changed"));
    rt::in_line(kDashboardThing);
    return QueuedChange(std::move(slot));
  }

  // When a caller's turn on the dashboard ends: once it stands in the lock's queue (a command that
  // makes one dashboard call), or at its answer (a command that makes several, each under the lock
  // alone: the commands sent after it find all of them done rather than running between them).
  enum class TurnEnds { InLine, AtAnswer };
  Result<ReadGuard> read_for_call(TurnEnds ends = TurnEnds::InLine) {
    const Wait w = wait();
    if (auto now = try_read()) {
      if (ends == TurnEnds::InLine) rt::in_line(kDashboardThing);
      return noted(Result<ReadGuard>(std::move(*now)), w);
    }
    std::optional<rt::TellInLine> told;
    if (ends == TurnEnds::InLine) told.emplace(in_line());
    const shell::CallWaits waits;
    return noted(read(rt::Deadline::after(w.bound)), w);
  }

 private:
  struct Wait {
    std::string address;  // of the client last held; empty before any
    std::chrono::milliseconds bound;
  };
  Wait wait() const {
    std::lock_guard lock(seen_mu_);
    return Wait{seen_address_, seen_call_bound_ + seen_call_bound_ / 4};
  }
  static std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
  }
  template <class Guard>
  Result<Guard> noted(Result<Guard> guard, const Wait& w) {
    if (!guard.ok()) {
      if (!rt::is_timeout(guard.error())) return guard;
      const std::string which = w.address.empty() ? "The dashboard" : "The dashboard at " + w.address;
      return Err(which + " is not answering: an earlier call to it has kept the dashboard connection for more than " +
                 duration_text(w.bound) + ", so this command gave up waiting for it");
    }
    remember(**guard);
    return guard;
  }
  // What the next waiters need to know without the lock: whom the calls go to, and how long one
  // may take.
  void remember(const DashboardClientHolder& held) {
    if (!held.client) return;
    std::lock_guard lock(seen_mu_);
    seen_address_ = held.address;
    seen_call_bound_ = held.client->call_timeout().value_or(qel_dashboard::kCommandsCallTimeout);
  }

  static std::function<void()> in_line() {
    return [] { rt::in_line(kDashboardThing); };
  }

  mutable std::mutex seen_mu_;
  std::string seen_address_;
  std::chrono::milliseconds seen_call_bound_ = qel_dashboard::kCommandsCallTimeout;
};

}  // namespace qel::app
