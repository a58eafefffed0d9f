#include "src/commands/frames.h"
#include "src/commands/handlers.h"

namespace qel::commands {

// Does not wait for the stream to end. Every reply of the model sent before this call ends: the one
// streaming now by the backend's stop, one not streaming yet when it would start (or at its first
// item). A load under way goes on.
CommandResult handle_stop_generation(const Call& call, ModelEngineState& engine, std::string model_id) {
  auto failed = [](std::string message) { return status_with_error("get_llm_error", std::move(message)); };
  return with_model(engine, model_id, failed, [&](const std::shared_ptr<const model_engine::QelLlm>& model) {
    engine.stop_replies_before(model_id, call.arrival());
    model->stop();  // never fails
    return Result<Json, Json>(Json{{"status", "done"}});
  });
}

}  // namespace qel::commands
