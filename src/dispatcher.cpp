#include "src/dispatcher.h"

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
// the shell passes it on, which is the order the shell read the calls. It starts once it is first
// in every queue it stands in and leaves them when its answer is out; the calls behind it then
// start. A waiting call holds no thread: it is started as a task only when its turn comes. Every
// call waits only for calls that arrived before it, so no two wait for each other.

class CallOrder {
 public:
  using Keys = std::set<std::string>;

  // Main thread, in arrival order. `start` is run (as a task) when the call's turn comes; it must
  // call leave(ticket) once the call is answered. Whether it was started at once.
  bool enter(Keys keys, std::function<void(uint64_t)> start) {
    uint64_t ticket = 0;
    bool now = true;
    {
      std::lock_guard lock(mu_);
      ticket = next_++;
      for (const std::string& key : keys) {
        auto& queue = queues_[key];
        now = now && queue.empty();
        queue.push_back(ticket);
      }
      if (!now) waiting_.emplace(ticket, Waiting{std::move(keys), std::move(start)});
    }
    if (now) start(ticket);
    return now;
  }

  void leave(uint64_t ticket, const Keys& keys) {
    std::vector<std::pair<uint64_t, std::function<void(uint64_t)>>> ready;
    {
      std::lock_guard lock(mu_);
      std::vector<uint64_t> heads;
      for (const std::string& key : keys) {
        auto it = queues_.find(key);
        if (it == queues_.end()) continue;
        std::erase(it->second, ticket);
        if (it->second.empty()) {
          queues_.erase(it);
        } else {
          heads.push_back(it->second.front());
        }
      }
      for (uint64_t head : heads) {
        auto w = waiting_.find(head);
        if (w == waiting_.end() || !first_everywhere(head, w->second.keys)) continue;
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
  bool first_everywhere(uint64_t ticket, const Keys& keys) const {
    for (const std::string& key : keys) {
      auto it = queues_.find(key);
      if (it == queues_.end() || it->second.front() != ticket) return false;
    }
    return true;
  }

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, std::deque<uint64_t>> queues_;
  std::map<uint64_t, Waiting> waiting_;
};

CallOrder& call_order() {
  static CallOrder* order = new CallOrder();  // outlives the tasks that leave it at the end
  return *order;
}

// The value a row's parameter was sent with, or nullptr.
const Json* sent_value(const Command& command, const Json& args, std::string_view declared) {
  for (const commands::Parameter& p : command.params) {
    if (p.name != declared) continue;
    auto it = args.find(p.key);
    return it == args.end() ? nullptr : &*it;
  }
  return nullptr;
}

// The things a call names, each as "{thing}\0{name}"; none when the row orders nothing.
CallOrder::Keys order_keys(const Command& command, const shell::Invocation& inv) {
  const commands::CallOrder& order = command.entry->order;
  CallOrder::Keys keys;
  if (order.thing.empty()) return keys;
  const std::string thing = std::string(order.thing) + '\0';
  if (order.parameter.empty()) {
    keys.insert(thing);
    return keys;
  }
  const Json* args = std::get_if<Json>(&inv.body);
  if (!args || !args->is_object()) return keys;
  const Json* value = sent_value(command, *args, order.parameter);
  if (!value) return keys;
  switch (order.form) {
    case commands::OrderForm::Text: {
      if (!order.member.empty()) {
        if (!value->is_object()) return keys;
        auto it = value->find(std::string(order.member));
        if (it == value->end()) return keys;
        value = &*it;
      }
      if (value->is_string()) {
        keys.insert(thing + value->get<std::string>());
      } else if (value->is_primitive() && !value->is_null()) {
        keys.insert(thing + value->dump());
      }
      return keys;
    }
    case commands::OrderForm::Address: {
      if (!value->is_string()) return keys;
      auto parsed = url::Url::parse(value->get_ref<const std::string&>());
      if (parsed.ok()) keys.insert(thing + parsed->href());
      return keys;
    }
    case commands::OrderForm::OutputFiles: {
      const Json* folder = sent_value(command, *args, order.member);
      if (!folder || !folder->is_string() || !value->is_array()) return keys;
      const std::filesystem::path base(folder->get<std::string>());
      for (const Json& pair : *value) {
        if (pair.is_array() && pair.size() == 2 && pair[1].is_string()) {
          keys.insert(thing + (base / pair[1].get<std::string>()).lexically_normal().string());
        }
      }
      return keys;
    }
  }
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

bool dispatch(shell::Invocation& inv) {
  const Command* command = type_bindings::find_command(inv.command);
  if (!command) return false;
  if (command->entry->mode == commands::Mode::Sync) {
    commands::Call call = make_call(*command, inv);
    run(call);
    return true;
  }
  CallOrder::Keys keys = order_keys(*command, inv);
  auto call = std::make_shared<commands::Call>(make_call(*command, inv));
  shell::AppHandle app = call->app();
  if (keys.empty()) {
    start_task(app, [call] { run(*call); });
    return true;
  }
  auto shared_keys = std::make_shared<const CallOrder::Keys>(std::move(keys));
  const bool started = call_order().enter(*shared_keys, [call, app, shared_keys](uint64_t ticket) mutable {
    // The call leaves its queues once answered (also when its task failed or was never run), so
    // that the one behind it finds the effect in place.
    std::shared_ptr<void> leave(nullptr, [ticket, shared_keys](void*) { call_order().leave(ticket, *shared_keys); });
    start_task(app, [call = std::move(call), leave = std::move(leave)]() mutable {
      run(*call);
      call.reset();  // the answer is out before the next call starts
      leave.reset();
    });
  });
  if (!started && command->entry->order.on_wait) command->entry->order.on_wait(*call);
  return true;
}

}  // namespace qel::app
