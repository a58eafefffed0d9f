#include "src/commands/handlers.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

// The backend stays registered; "unloaded" is announced.
CommandResult handle_unload_model_command(ModelEngineState& engine, std::string model_id) {
  if (auto done = engine.unload_model(model_id); !done.ok())
    return reject_error("cant_unload_llm", done.error().message);
  return Json{{"status", "done"}};
}

}  // namespace qel::commands
