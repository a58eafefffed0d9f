// Which native binary serves a function on this machine, and whether the declared binary files of
// an extension folder are there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/extensions/manifest.h"

namespace qel::extensions::commands::native {

// The first binary, in manifest order, that lists `function` and runs on this machine; null when
// none does.
const ExtensionNativeBinary* find_native_binary(const std::vector<ExtensionNativeBinary>& binaries,
                                                std::string_view function);

// The problems of the binaries that run on this machine, in binary order: a declared file that is
// missing or is not a regular file (links followed). Texts carry the path as declared. Logs each
// step under "extensions::validation".
std::vector<std::string> validate_native_assets(const std::filesystem::path& content_dir,
                                                const ExtensionManifest& manifest);

}  // namespace qel::extensions::commands::native
