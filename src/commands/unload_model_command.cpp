#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"
#include "src/commands/set_model_command.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

// The backend stays registered; "unloaded" is announced.
CommandResult handle_unload_model_command(const Call& call, ModelEngineState& engine, std::string model_id) {
  (void)engine.begin_call(model_id, &call);
  if (auto done = engine.unload_model(model_id); !done.ok())
    return reject_error("cant_unload_llm", done.error().message);
  return Json{{"status", "done"}};
}

namespace {

// The engine and the model id a model call names; none when the call names no registered engine or
// no model id it can read.
std::pair<std::shared_ptr<ModelEngineState>, std::optional<std::string>> named_model(const Call& call) {
  std::shared_ptr<ModelEngineState> engine;
  std::optional<std::string> model_id;
  const auto& params = call.command().params;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].injected == InjectedKind::ModelEngine) {
      if (auto state = call.state(i); state.ok()) engine = std::static_pointer_cast<ModelEngineState>(*state);
    } else if (params[i].injected == InjectedKind::None && params[i].name == "model_id") {
      if (auto value = call.argument(i); value.ok() && *value && (*value)->is_string()) model_id = (*value)->get<std::string>();
    }
  }
  return {std::move(engine), std::move(model_id)};
}

}  // namespace

void hold_model_loads(Call& call) {
  auto [engine, model_id] = named_model(call);
  if (engine && model_id) engine->read_waits(*model_id, &call);
}

void begin_model_read(const Call& call, ModelEngineState& engine, const std::string& model_id) {
  engine.begin_read(model_id, &call);
}

void end_model_load(Call& call) {
  std::shared_ptr<ModelEngineState> engine;
  std::optional<std::string> model_id;
  // Whether the call's handler will run (and so begin): the frame refuses a call whose arguments
  // it cannot read before its handler runs.
  bool readable = true;
  // A choice that registers nothing (set_model_command::registers_backend: no .gguf download, or
  // one refused for its missing files before it registers anything) neither replaces nor unloads the
  // model, so it ends no load (with autoload it follows the load under way): a choice sent after
  // a load of the model leaves it loaded, as when it is sent once that load is answered.
  bool registers_nothing = false;
  const auto& params = call.command().params;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].injected == InjectedKind::ModelEngine) {
      if (auto state = call.state(i); state.ok()) engine = std::static_pointer_cast<ModelEngineState>(*state);
      continue;
    }
    if (params[i].injected != InjectedKind::None) continue;
    auto value = call.argument(i);
    if (!value.ok()) {
      readable = false;
    } else if (params[i].name == "model_id") {
      if (*value && (*value)->is_string()) model_id = (*value)->get<std::string>();
    } else if (params[i].name == "model_ref") {
      if (!*value) {
        readable = false;
        continue;
      }
      auto ref = codec::from_value<ModelDownloadEntry>(**value);
      readable = readable && ref.ok();
      if (ref.ok()) {
        auto data = app_data_dir(call.app());
        registers_nothing = !data.ok() || !set_model_command::registers_backend(*data / "model", *ref);
      }
    } else if (params[i].name == "autoload") {
      readable = readable && (!*value || (*value)->is_boolean());
    }
  }
  if (!engine || !model_id || (readable && registers_nothing)) return;
  // Also a load whose call has not reached its backend yet (or registers a new one) ends; a call
  // that will be refused waits for nothing of its own.
  if (readable) {
    engine->end_loads_before(*model_id, &call);
  } else {
    engine->end_loads(*model_id);
  }
}

}  // namespace qel::commands
