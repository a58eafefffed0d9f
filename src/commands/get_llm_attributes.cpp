/*
 * Looks up one registered model and answers with its backend's attribute words, turning a failed
 * lookup into a "cant_get_llm" error value.
 */
#include "src/commands/frames.h"
#include "src/commands/handlers.h"
#include "src/commands/model_library_attributes.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

// The backend's attribute words in its order.
CommandResult handle_get_llm_attributes(const Call& call, ModelEngineState& engine, std::string model_id) {
  // Runs before the lookup, so it happens for an unregistered id too.
  begin_model_read(call, engine, model_id);
  auto failed = [](std::string message) { return error_object("cant_get_llm", std::move(message)); };
  return with_model(engine, model_id, failed, [](const std::shared_ptr<const model_engine::QelLlm>& model) {
    return Result<Json, Json>(Json(get_model_library_state_command::attribute_names(model->attributes())));
  });
}

}  // namespace qel::commands
