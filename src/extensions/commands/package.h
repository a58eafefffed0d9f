// The folder operations of extension installs: reading and checking a folder's manifest, and
// finding the extension's folder inside an unpacked package.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "src/extensions/manifest.h"

namespace qel::extensions::commands::package {

// The folder's `extension.json`, read and checked. Errors: "failed to read extension manifest:
// …", "failed to parse extension manifest: …", or the check's own text.
Result<ExtensionManifest> read_manifest_from_dir(const std::filesystem::path& dir);

// The folder that holds the extension's `extension.json`: the unpacking folder itself, or its one
// direct subfolder that holds one.
Result<std::filesystem::path> find_extension_root(const std::filesystem::path& unpacked);

}  // namespace qel::extensions::commands::package
