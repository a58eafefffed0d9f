// The shared state of the installed extensions: the extension server's base address, the
// `extensions` folder and the installed set. The start-up fills it once; after that only a
// rescan changes it, by replacing the installed set as a whole.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/runtime/lock.h"
#include "src/extensions/manifest.h"

namespace qel::extensions {

// One installed extension.
struct InstalledExtension {
  // Read from `content_dir`, and passed the manifest checks.
  ExtensionManifest manifest;
  // Where its files and its `extension.json` come from: for a developer mount the canonical folder
  // the mount points to, otherwise `install_dir`.
  std::filesystem::path content_dir;
  // Its own entry in the `extensions` folder.
  std::filesystem::path install_dir;
  // Whether `install_dir` is a developer mount (a symbolic link, or a folder holding the marker).
  bool is_developer = false;
  bool operator==(const InstalledExtension&) const = default;
};

// Keyed by manifest id.
using InstalledSet = std::map<std::string, InstalledExtension>;

struct ExtensionManager {
  std::optional<std::string> base_url;
  std::optional<std::filesystem::path> root_dir;
  InstalledSet installed;
};

}  // namespace qel::extensions

namespace qel::app {

using extensions::ExtensionManager;
using extensions::InstalledExtension;
struct ExtensionManagerState : rt::RwLock<ExtensionManager> {};

}  // namespace qel::app
