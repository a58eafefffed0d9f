// Chooses a model: turns a model reference into a backend of the model engine, registers it under
// the interface's model id and, unless asked not to, loads it.
#pragma once

#include <string>
#include <unordered_map>

#include "common/json.h"

namespace qel::commands {

namespace set_model_command {

// The load settings: `extra_settings` with "enabledBuiltinTools" set to the switches when it is an
// object; any other value unchanged.
json::Value load_settings(json::Value extra_settings, const std::unordered_map<std::string, bool>& switches);

}  // namespace set_model_command
}  // namespace qel::commands
