#include "src/dispatcher.h"

#include <memory>
#include <vector>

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
