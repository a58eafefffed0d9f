#include "src/commands/frames.h"
#include "src/commands/handlers.h"

namespace qel::commands {

// Does not wait for the stream to end.
CommandResult handle_stop_generation(ModelEngineState& engine, std::string model_id) {
  auto failed = [](std::string message) { return status_with_error("get_llm_error", std::move(message)); };
  return with_model(engine, model_id, failed, [](const std::shared_ptr<const model_engine::QelLlm>& model) {
    model->stop();  // never fails
    return Result<Json, Json>(Json{{"status", "done"}});
  });
}

}  // namespace qel::commands
