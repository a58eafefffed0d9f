// The checks a manifest passes once read, the running target that native binaries are matched
// against, and the permission that allows native binaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/extensions/manifest.h"

namespace qel::extensions {

// The running target of this build: its operating system ("linux", "windows", "macos") and, joined
// with "-", its processor architecture ("x86_64", "aarch64").
#if defined(_WIN32)
inline constexpr std::string_view kRuntimeOs = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kRuntimeOs = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kRuntimeOs = "linux";
#else
#error "unknown operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kRuntimeArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kRuntimeArch = "aarch64";
#else
#error "unknown processor architecture"
#endif
std::string runtime_target();  // e.g. "linux-x86_64"

inline constexpr std::string_view kNativeCodePermission = "native_code";

// The longest extension id: an extension is served from the origin "<id>.localhost", where the id
// is one label of a host name, and a label holds at most 63 characters.
inline constexpr size_t kMaxExtensionIdLength = 63;

// True when the binary runs here: no targets, or one equal to the running target or system name.
bool applies_to_runtime(const ExtensionNativeBinary& binary);

// Two target texts overlap when equal, or when their system parts (before the first "-") are equal
// and at least one of them names a system only.
bool targets_overlap(std::string_view a, std::string_view b);

// Nothing when the manifest is acceptable, else the first problem's text.
std::optional<std::string> validate_manifest(const ExtensionManifest& manifest);
std::optional<std::string> validate_native_binaries(const ExtensionNativeConfig& native);

}  // namespace qel::extensions
