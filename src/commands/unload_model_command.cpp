#include "src/commands/handlers.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

// The backend stays registered; "unloaded" is announced.
CommandResult handle_unload_model_command(ModelEngineState& engine, std::string model_id) {
  if (auto done = engine.unload_model(model_id); !done.ok())
    return reject_error("cant_unload_llm", done.error().message);
  return Json{{"status", "done"}};
}

void end_model_load(Call& call) {
  std::shared_ptr<ModelEngineState> engine;
  std::optional<std::string> model_id;
  const auto& params = call.command().params;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].injected == InjectedKind::ModelEngine) {
      if (auto state = call.state(i); state.ok()) engine = std::static_pointer_cast<ModelEngineState>(*state);
    } else if (params[i].name == "model_id") {
      if (auto value = call.argument(i); value.ok() && *value && (*value)->is_string()) model_id = (*value)->get<std::string>();
    }
  }
  if (!engine || !model_id) return;
  if (auto backend = engine->get_model(*model_id); backend.ok()) (*backend)->cancel_load();
}

}  // namespace qel::commands
