#include "src/dispatcher.h"

#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/shell/shell.h"
#include "src/bindings/command_table.h"
#include "src/bindings/types.h"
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
using commands::Parameter;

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

// A command on the shared placeholder reads its parameters against the row's types, in order;
// the first failure is the call's rejection.
Result<void, Json> check_parameters(commands::Call& call) {
  const Command& c = call.command();
  for (size_t i = 0; i < c.params.size(); ++i) {
    const Parameter& p = c.params[i];
    switch (p.injected) {
      case InjectedKind::None: {
        auto v = call.argument(i);
        if (!v.ok()) return Err(std::move(v).error());
        if (!*v) break;
        json::ValueReader<false> reader(**v);
        if (auto read = type_bindings::read_value(reader, p.type); !read.ok()) {
          return Err(call.invalid(i, read.error().message));
        }
        break;
      }
      case InjectedKind::AppHandle:
      case InjectedKind::Window:
        if (auto has = call.has_app(i); !has.ok()) return Err(Json(has.error().message));
        break;
      default:
        if (auto state = call.state(i); !state.ok()) return Err(std::move(state).error());
    }
  }
  return {};
}

void run(commands::Call& call) {
  shell::CallContext& reply = call.invocation().reply;
  const commands::Handler& handler = call.command().entry->handler;
  if (!handler.parameters) {
    if (auto read = check_parameters(call); !read.ok()) {
      reply.reject(std::move(read).error());
      return;
    }
  }
  commands::CommandResult answer = handler.run(call);
  if (answer.ok()) {
    reply.resolve(std::move(answer).value());
  } else {
    reply.reject(std::move(answer).error());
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
  auto call = std::make_shared<commands::Call>(make_call(*command, inv));
  shell::AppHandle app = call->app();
  auto task = [call] { run(*call); };
  if (app) {
    app->spawn(std::move(task));
  } else {
    (void)rt::spawn(std::move(task));
  }
  return true;
}

}  // namespace qel::app
