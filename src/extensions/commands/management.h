// The installed set and its folder: the scan of the `extensions` folder, the rescan that replaces
// the manager's set, the check of an extension folder, and the queries of the interface.
#pragma once

#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "src/extensions/extension_manager.h"
#include "src/extensions/info.h"

namespace qel::extensions::commands {

// The validation summary of an extension package.
struct ValidationReport {
  bool valid = true;
  std::vector<std::string> errors;
  bool operator==(const ValidationReport&) const = default;
};

constexpr auto qel_record(codec::tag<ValidationReport>) {
  using namespace codec;
  return record<ValidationReport>("ValidationReport", required("valid", &ValidationReport::valid),
                                  required("errors", &ValidationReport::errors));
}

}  // namespace qel::extensions::commands

namespace qel::extensions::commands::management {

// An entry of the `extensions` folder that holds no usable extension, and why.
struct LeftOutEntry {
  std::filesystem::path entry;
  std::string error;
  bool operator==(const LeftOutEntry&) const = default;
};

struct FolderScan {
  InstalledSet installed;
  std::vector<LeftOutEntry> left_out;  // in name order
};

// One entry of the `extensions` folder by the scan's rule: the extension it holds (read through a
// developer mount), none for a plain file or a folder with neither `extension.json` nor the
// developer marker, or the failure with the scan's text (a mount's text, "read extension manifest
// failed: <path>: …", "parse extension manifest failed: <path>: …", the manifest check's text).
Result<std::optional<InstalledExtension>> scan_entry(const std::filesystem::path& path);

// Every extension of the folder, keyed by manifest id; a folder that does not exist gives none.
// Entries are taken in name order: plain files and folders with neither `extension.json` nor the
// developer marker are passed over; a developer mount is read from the folder it points to. An
// entry that fails is left out with its text, and the others are kept: "read_dir entry failed: …",
// a mount's text, "read extension manifest failed: <path>: …", "parse extension manifest failed:
// <path>: …", the manifest check's text, or "duplicate extension id discovered: <id>" for a later
// entry (by name) repeating an id, or for any other entry of an id that `kept` names. Only a folder that cannot be listed fails ("read_dir failed:
// …").
// `kept` names, by id, the entry that held an id before the scan (the installed set's): that entry
// keeps the id when it still holds it, and the other entries of the id are left out.
using KeptEntries = std::map<std::string, std::filesystem::path>;
Result<FolderScan> scan_extensions_folder(const std::filesystem::path& root, const KeptEntries& kept = {});

// The same scan for the start-up and every rescan: each entry left out is logged at ERROR with its
// text, so one broken folder never keeps the others from being installed, listed or removed.
Result<InstalledSet> scan_installed_extensions(const std::filesystem::path& root, const KeptEntries& kept = {});

// Scans the manager's folder without holding its lock and replaces the installed set as a whole;
// when the folder cannot be listed the set stays as it was and the scan's text is returned. Error
// also: "extension manager root is not initialized".
Status refresh_installed_extensions(app::ExtensionManagerState& manager);

// Checks a folder as an extension package: it exists and is a folder, its manifest is there,
// readable and valid JSON (each of these ends the check with one text), then the manifest's
// values, the entry file and the native binaries for this machine (texts collected). Never fails.
ValidationReport validate_extension_dir(std::string_view path);

// The descriptions of the installed set, sorted by name (bytes).
Result<std::vector<ExtensionInfo>> list_extension_infos(app::ExtensionManagerState& manager);
// Error: "extension not found: <id>" (the id as given).
Result<ExtensionInfo> get_extension_info(app::ExtensionManagerState& manager, std::string_view extension_id);
// Error: "extension server is not running".
Result<std::string> get_extension_base_url(app::ExtensionManagerState& manager);

}  // namespace qel::extensions::commands::management
