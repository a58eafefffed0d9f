#include "src/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/url.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/turns.h"
#include "platform/shell/shell.h"
#include "src/bindings/command_table.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/db/database_state.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/extensions/extension_manager.h"
#include "src/model_engine/engine_state.h"

namespace qel::app {

namespace {

using commands::Command;
using commands::InjectedKind;
using commands::Json;

template <class S>
std::shared_ptr<void> managed(const shell::Invocation& inv) {
  return inv.app ? std::static_pointer_cast<void>(inv.app->states().get<S>()) : nullptr;
}

std::shared_ptr<void> shared_state(const shell::Invocation& inv, InjectedKind kind) {
  switch (kind) {
    case InjectedKind::Database: return managed<DatabaseState>(inv);
    case InjectedKind::ModelEngine: return managed<ModelEngineState>(inv);
    case InjectedKind::VectorDb: return managed<VectorDbState>(inv);
    case InjectedKind::ClientHolder: return managed<DashboardClientHolderState>(inv);
    case InjectedKind::ExtensionManager: return managed<ExtensionManagerState>(inv);
    default: return nullptr;
  }
}

void run(commands::Call& call) {
  shell::CallContext& reply = call.invocation().reply;
  // The waits deep inside the command set the call's place aside (shell::CallWaits).
  const shell::CallContext::Running running(reply);
  commands::CommandResult answer = call.command().entry->handler.run(call);
  if (answer.ok()) {
    reply.resolve(std::move(answer).value());
  } else {
    reply.reject(std::move(answer).error());
  }
}

// ---------------------------------------------------------------------------------------------
// The order of calls on one thing
//
// Each call that names things (its row's order) takes its place in the queue of each of them when
// the shell passes it on, which is the order the shell read the calls. A write starts once it is
// first in every queue it stands in, a read once only reads stand before it in each; it leaves its
// queues when its answer is out, and the calls behind it then start. A waiting call holds no
// thread, and its place among the calls under way is set aside: it is started as a task only when
// its turn comes. Every call waits only for calls that arrived before it, so no two wait for each
// other.

class CallOrder {
 public:
  // A thing's queue entry: the call's ticket, and whether it only reads.
  struct Entry {
    uint64_t ticket;
    bool shared;
  };
  using Keys = std::map<std::string, bool>;  // thing and identity -> only read

  // Main thread, in arrival order. Whether the call's turn is now (its caller starts it then);
  // otherwise `start` is run when its turn comes. Either way the call leaves (leave(ticket)) once
  // answered.
  bool enter(Keys keys, std::function<void(uint64_t)> start, uint64_t& ticket) {
    bool now = true;
    {
      std::lock_guard lock(mu_);
      ticket = next_++;
      for (const auto& [key, shared] : keys) {
        Queue& queue = queues_[key];
        queue.entries.push_back({ticket, shared});
        queue.writes += !shared;
      }
      now = may_start(ticket, keys);
      if (!now) waiting_.emplace(ticket, Waiting{std::move(keys), std::move(start)});
    }
    return now;
  }

  void leave(uint64_t ticket, const Keys& keys) {
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> ready;
    {
      std::lock_guard lock(mu_);
      std::set<uint64_t> candidates;
      for (const auto& [key, shared] : keys) {
        auto it = queues_.find(key);
        if (it == queues_.end()) continue;
        std::deque<Entry>& entries = it->second.entries;
        auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ticket == ticket; });
        if (at == entries.end()) continue;
        const bool was_first = at == entries.begin();
        entries.erase(at);
        it->second.writes -= !shared;
        if (entries.empty()) {
          queues_.erase(it);
          continue;
        }
        // A read leaving lets in only a write that is first now; the reads beside it were in.
        if (shared) {
          if (was_first && !entries.front().shared) candidates.insert(entries.front().ticket);
          continue;
        }
        // The calls that may now start on this thing: the first, and the reads right behind a
        // first read.
        for (const Entry& e : entries) {
          candidates.insert(e.ticket);
          if (!e.shared || !entries.front().shared) break;
        }
      }
      for (uint64_t head : candidates) {
        auto w = waiting_.find(head);
        if (w == waiting_.end() || !may_start(head, w->second.keys)) continue;
        ready.emplace_back(head, std::move(w->second.start));
        waiting_.erase(w);
      }
    }
    for (auto& [next, start] : ready) start(next);
  }

 private:
  struct Waiting {
    Keys keys;
    std::function<void(uint64_t)> start;
  };
  // A write is first in each of its queues; a read has only reads before it.
  bool may_start(uint64_t ticket, const Keys& keys) const {
    for (const auto& [key, shared] : keys) {
      auto it = queues_.find(key);
      if (it == queues_.end()) return false;
      const std::deque<Entry>& entries = it->second.entries;
      if (!shared) {
        if (entries.front().ticket != ticket) return false;
        continue;
      }
      if (it->second.writes == 0) continue;  // only reads stand in line
      for (const Entry& e : entries) {
        if (e.ticket == ticket) break;
        if (!e.shared) return false;
      }
    }
    return true;
  }

  // A thing's calls in arrival order, and how many of them write.
  struct Queue {
    std::deque<Entry> entries;
    size_t writes = 0;
  };
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, Queue> queues_;
  std::map<uint64_t, Waiting> waiting_;
};

CallOrder& call_order() {
  static CallOrder* order = new CallOrder();  // outlives the tasks that leave it at the end
  return *order;
}

CallOrder::Keys named_keys(const Command& command, const Json* sent, const shell::AppHandle& app) {
  const commands::CallOrder& order = command.entry->order;
  CallOrder::Keys keys;
  if (order.kind != commands::OrderKind::Writes && order.kind != commands::OrderKind::Reads) return keys;
  const bool shared = order.kind == commands::OrderKind::Reads;
  const commands::OrderArgs args(command, sent, app);
  auto add = [&](const std::string& thing, const std::string& identity, bool read) {
    auto [it, inserted] = keys.emplace(thing + '\0' + identity, read);
    if (!inserted) it->second = it->second && read;  // named twice: a write when either writes
  };
  if (order.keys_of) {
    commands::OrderKeys named;
    order.keys_of(args, named);
    for (const commands::OrderKey& k : named) add(k.thing, k.identity, k.shared);
  }
  if (order.thing.empty()) return keys;
  const std::string thing(order.thing);
  if (order.parameter.empty()) {
    add(thing, {}, shared);
    return keys;
  }
  const Json* value = args.value(order.parameter, order.member);
  if (!value || value->is_null()) return keys;
  if (order.identity) {
    if (auto identity = order.identity(args, *value)) add(thing, *identity, shared);
  } else if (value->is_string()) {
    add(thing, value->get<std::string>(), shared);
  } else if (value->is_primitive()) {
    add(thing, value->dump(), shared);
  }
  return keys;
}

// The things a call names, each as "{thing}\0{identity}" with whether it only reads them; none
// when its row orders nothing. A call that names a thing also reads the application data as a
// whole, which the removal of all of it writes: that removal takes effect after every call on a
// thing sent before it, and those sent after it find it done.
CallOrder::Keys order_keys(const Command& command, const Json* sent, const shell::AppHandle& app) {
  CallOrder::Keys keys = named_keys(command, sent, app);
  if (!keys.empty()) keys.emplace(std::string(commands::kAllDataThing) + '\0', true);
  return keys;
}

void start_task(const shell::AppHandle& app, std::function<void()> task) {
  if (app) {
    app->spawn(std::move(task));
  } else {
    (void)rt::spawn(std::move(task));
  }
}

commands::Call make_call(const Command& command, shell::Invocation& inv) {
  std::vector<std::shared_ptr<void>> states(command.params.size());
  for (size_t i = 0; i < command.params.size(); ++i) states[i] = shared_state(inv, command.params[i].injected);
  return commands::Call(command, std::move(inv), std::move(states));
}

}  // namespace

std::map<std::string, bool> named_things(const shell::Invocation& inv) {
  const Command* command = type_bindings::find_command(inv.command);
  return command ? named_keys(*command, std::get_if<Json>(&inv.body), inv.app) : std::map<std::string, bool>();
}

std::map<std::string, bool> turns_taken(const shell::IncomingCall& call, const shell::AppHandle& app) {
  const Command* command = type_bindings::find_command(call.command);
  return command ? order_keys(*command, std::get_if<Json>(&call.body), app) : std::map<std::string, bool>();
}

bool dispatch(shell::Invocation& inv) {
  const Command* command = type_bindings::find_command(inv.command);
  if (!command) return false;
  const bool sync = command->entry->mode == commands::Mode::Sync;
  CallOrder::Keys keys = order_keys(*command, std::get_if<Json>(&inv.body), inv.app);
  if (sync && keys.empty()) {
    commands::Call call = make_call(*command, inv);
    run(call);
    return true;
  }
  auto call = std::make_shared<commands::Call>(make_call(*command, inv));
  shell::AppHandle app = call->app();
  if (keys.empty()) {
    start_task(app, [call] { run(*call); });
    return true;
  }
  auto shared_keys = std::make_shared<const CallOrder::Keys>(std::move(keys));
  // 0 while undecided, 1 once the waiting call's place is set aside, 2 once its turn came.
  auto state = std::make_shared<std::atomic<int>>(0);
  auto start = [call, app, shared_keys, state](uint64_t ticket) mutable {
    // The call leaves its queues once answered (also when its task failed or was never run), so
    // that the one behind it finds the effect in place.
    std::shared_ptr<void> leave(nullptr, [ticket, shared_keys](void*) { call_order().leave(ticket, *shared_keys); });
    if (state->exchange(2) == 1) call->invocation().reply.take_place_back();
    start_task(app, [call = std::move(call), leave = std::move(leave), ticket, shared_keys]() mutable {
      // A call that stands in line for one of its things (a fair lock's queue) leaves that
      // thing's queue then.
      const rt::TurnScope turns([ticket, shared_keys](std::string_view thing) {
        CallOrder::Keys on;
        const std::string prefix = std::string(thing) + '\0';
        for (const auto& [key, shared] : *shared_keys) {
          if (key.starts_with(prefix)) on.emplace(key, shared);
        }
        if (!on.empty()) call_order().leave(ticket, on);
      });
      run(*call);
      call.reset();  // the answer is out before the next call starts
      leave.reset();
    });
  };
  uint64_t ticket = 0;
  if (call_order().enter(*shared_keys, start, ticket)) {
    if (!sync) {
      start(ticket);
      return true;
    }
    // A synchronous call whose turn is now runs in place.
    run(*call);
    call.reset();
    call_order().leave(ticket, *shared_keys);
    return true;
  }
  // Its place set aside until its turn; given back at once when the turn came meanwhile.
  call->invocation().reply.set_place_aside();
  int undecided = 0;
  if (!state->compare_exchange_strong(undecided, 1)) call->invocation().reply.take_place_back();
  if (command->entry->order.on_wait) command->entry->order.on_wait(*call);
  return true;
}

}  // namespace qel::app
