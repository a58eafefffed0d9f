#include "src/commands/stop_generation.h"

#include "src/dispatcher.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

app::type_bindings::CommandResult handle_stop_generation(app::type_bindings::CommandCall& call) {
  auto engine = call.state<app::ModelEngineState>("model_engine");
  auto model_id = call.get<std::string>("model_id");
  if (!model_id.ok()) return Err(shell::Reply(json::Value(model_id.error().message)));
  if (!engine) return Err(shell::Reply(json::Value{{"status", "get_llm_error"}, {"error", "model engine unavailable"}}));
  auto model = engine->get_model(*model_id);
  if (!model.ok()) {
    return Err(shell::Reply(json::Value{{"status", "get_llm_error"}, {"error", model.error().message}}));
  }
  (*model)->stop();  // never fails
  return shell::Reply(json::Value{{"status", "done"}});
}

}  // namespace qel::commands
