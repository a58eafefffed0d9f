#include "src/commands/unload_model_command.h"

#include "src/dispatcher.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

app::type_bindings::CommandResult handle_unload_model_command(app::type_bindings::CommandCall& call) {
  auto engine = call.state<app::ModelEngineState>("model_engine");
  auto model_id = call.get<std::string>("model_id");
  if (!model_id.ok()) return Err(shell::Reply(json::Value(model_id.error().message)));
  if (!engine) return Err(shell::Reply(json::Value{{"error", "cant_unload_llm"}, {"message", "model engine unavailable"}}));
  if (auto done = engine->unload_model(*model_id); !done.ok()) {
    return Err(shell::Reply(json::Value{{"error", "cant_unload_llm"}, {"message", done.error().message}}));
  }
  return shell::Reply(json::Value{{"status", "done"}});
}

}  // namespace qel::commands
