// Chooses a model: turns a model reference into a backend of the model engine, registers it under
// the interface's model id and, unless asked not to, loads it.
#pragma once

#include "common/json.h"
#include "src/bindings/command_table.h"

namespace qel::commands {

// {"status": "done"}; errors: the missing-file error, the footprint and memory errors (nothing is
// registered then), or {"error": "cant_load_llm", "from": "set_model_command", "message": …}.
app::type_bindings::CommandResult handle_set_model_command(app::type_bindings::CommandCall& call);

namespace set_model_command {

// The load settings: `extra_settings` with "enabledBuiltinTools" set to the switches when it is an
// object; any other value unchanged.
json::Value load_settings(json::Value extra_settings, const std::unordered_map<std::string, bool>& switches);

}  // namespace set_model_command
}  // namespace qel::commands
