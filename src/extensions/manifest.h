// An extension's manifest, the `extension.json` at the top of its folder, and the records it is
// read into. Reading is strict about types and lenient about keys: unknown keys are skipped, a
// known key given twice is refused, the first missing required key is reported, and every error
// ends in " at line L column C". A record may also be written positionally, as an array of its
// fields in declaration order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"
#include "common/result.h"

namespace qel::extensions {

// The only protocol spoken with a native helper, also the protocol of an entry that names none.
inline constexpr std::string_view kDefaultNativeProtocol = "stdio-json-v1";
inline std::string default_native_protocol() { return std::string(kDefaultNativeProtocol); }

// One native helper program of an extension.
struct ExtensionNativeBinary {
  std::string id{};
  std::string path{};                  // relative to the extension's folder
  std::vector<std::string> targets{};  // empty: every target
  std::vector<std::string> functions{};
  std::string protocol = default_native_protocol();
  std::vector<std::string> args{};
  bool operator==(const ExtensionNativeBinary&) const = default;
};

constexpr auto qel_record(codec::tag<ExtensionNativeBinary>) {
  using namespace codec;
  using B = ExtensionNativeBinary;
  return record<B>("ExtensionNativeBinary", required("id", &B::id), required("path", &B::path),
                   defaulted("targets", &B::targets), defaulted("functions", &B::functions),
                   defaulted("protocol", &B::protocol, &default_native_protocol), defaulted("args", &B::args));
}

struct ExtensionNativeConfig {
  std::vector<ExtensionNativeBinary> binaries{};
  bool operator==(const ExtensionNativeConfig&) const = default;
};

constexpr auto qel_record(codec::tag<ExtensionNativeConfig>) {
  using namespace codec;
  return record<ExtensionNativeConfig>("ExtensionNativeConfig",
                                       defaulted("binaries", &ExtensionNativeConfig::binaries));
}

struct ExtensionManifest {
  std::string id{};
  std::string name{};
  std::string version{};
  std::string author{};
  std::string description{};
  std::string entry{};  // the entry page, relative to the extension's folder
  std::vector<std::string> permissions{};
  // Absent (no key, or null) differs from a declared native section with no binaries.
  std::optional<ExtensionNativeConfig> native{};
  std::optional<std::string> checksum{};
  bool operator==(const ExtensionManifest&) const = default;

  // True when `permissions` holds exactly this name.
  bool has_permission(std::string_view permission) const;
  // The function names of all binaries, binary by binary, each at its first occurrence only.
  std::vector<std::string> native_function_names() const;
};

// `native` and `checksum` take null as absent; in the positional form every field after `entry`
// may be left off.
constexpr auto qel_record(codec::tag<ExtensionManifest>) {
  using namespace codec;
  using M = ExtensionManifest;
  return record<M>(
      "ExtensionManifest", required("id", &M::id), required("name", &M::name), required("version", &M::version),
      defaulted("author", &M::author), defaulted("description", &M::description), required("entry", &M::entry),
      defaulted("permissions", &M::permissions), defaulted("native", &M::native), defaulted("checksum", &M::checksum));
}

// Reads the bytes of one `extension.json`.
Result<ExtensionManifest> read_manifest(std::string_view text);

// Which manifest field a member key names, by its position in declaration order ("id" 0 …
// "checksum" 8); none for any other key, also one that differs only in case.
std::optional<size_t> extension_manifest_field_from_str(std::string_view key);

}  // namespace qel::extensions
