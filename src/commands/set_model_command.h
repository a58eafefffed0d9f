// Chooses a model: turns a model reference into a backend of the model engine, registers it under
// the interface's model id and, unless asked not to, loads it.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "common/json.h"
#include "qel-objects/src/model.h"

namespace qel::commands {

namespace set_model_command {

// Whether choosing `ref` registers a backend, and so replaces the model and ends its load under
// way: a download registers one only when its file is a .gguf; any other reference always does.
bool ends_load(const qel_objects::model::ModelDownloadEntry& ref);
// Whether a choice of `ref` registers a backend with its files as they are now under `models_dir`:
// one that does not (no .gguf download, or refused before it registers anything: its model file
// missing or no regular file) leaves the model as it was. Asked on the shell's thread by a choice
// that waits, it looks at the files' metadata only, as the order's keys do: a choice refused for
// its model's size in memory is known only once its handler reads the file.
bool registers_backend(const std::filesystem::path& models_dir, const qel_objects::model::ModelDownloadEntry& ref);

// The load settings: `extra_settings` with "enabledBuiltinTools" set to the switches when it is an
// object; any other value unchanged.
json::Value load_settings(json::Value extra_settings, const std::unordered_map<std::string, bool>& switches);

}  // namespace set_model_command
}  // namespace qel::commands
