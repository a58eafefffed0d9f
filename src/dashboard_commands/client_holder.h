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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/footprint.h"
#include "platform/runtime/lock.h"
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

struct DashboardClientHolderState : rt::RwLock<DashboardClientHolder> {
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
  Result<ReadGuard> read_for_call() {
    const Wait w = wait();
    if (auto now = try_read()) {
      rt::in_line(kDashboardThing);
      return noted(Result<ReadGuard>(std::move(*now)), w);
    }
    const rt::TellInLine told(in_line());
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
    // What the next waiters need to know without the lock: whom the calls go to, and how long one
    // may take.
    const DashboardClientHolder& held = **guard;
    if (held.client) {
      std::lock_guard lock(seen_mu_);
      seen_address_ = held.address;
      seen_call_bound_ = held.client->call_timeout().value_or(qel_dashboard::kCommandsCallTimeout);
    }
    return guard;
  }

  static std::function<void()> in_line() {
    return [] { rt::in_line(kDashboardThing); };
  }

  mutable std::mutex seen_mu_;
  std::string seen_address_;
  std::chrono::milliseconds seen_call_bound_ = qel_dashboard::kCommandsCallTimeout;
};

}  // namespace qel::app
