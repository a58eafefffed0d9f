// The shared state of the installed extensions: the extension server's address, the extensions
// folder and what the scan found there. Filled by the setup hook.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/lock.h"

namespace qel::app {

// One installed extension as the scan found it: its folder and its parsed `extension.json`.
struct InstalledExtension {
  std::string id;
  std::filesystem::path dir;
  nlohmann::json manifest;
};

struct ExtensionManager {
  std::optional<std::string> server_base_url;
  std::optional<std::filesystem::path> extensions_dir;
  std::map<std::string, InstalledExtension> installed;
};
struct ExtensionManagerState : rt::RwLock<ExtensionManager> {};

}  // namespace qel::app
