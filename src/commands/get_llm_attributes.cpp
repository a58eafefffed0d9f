#include "src/commands/get_llm_attributes.h"

#include "src/dispatcher.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

app::type_bindings::CommandResult handle_get_llm_attributes(app::type_bindings::CommandCall& call) {
  auto engine = call.state<app::ModelEngineState>("model_engine");
  auto model_id = call.get<std::string>("model_id");
  if (!model_id.ok()) return Err(shell::Reply(json::Value(model_id.error().message)));
  if (!engine) return Err(shell::Reply(json::Value{{"error", "cant_get_llm"}, {"message", "model engine unavailable"}}));
  auto model = engine->get_model(*model_id);
  if (!model.ok()) return Err(shell::Reply(json::Value{{"error", "cant_get_llm"}, {"message", model.error().message}}));
  json::Value words = json::Value::array();
  for (auto attribute : (*model)->attributes()) words.push_back(std::string(app::model_engine::serialize(attribute)));
  return shell::Reply(std::move(words));
}

}  // namespace qel::commands
