// What every storage operation of an artifact endpoint shares: which provider its settings name,
// the object key an upload is stored under and the public address recorded for the object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qel_dashboard_server/objects/artifact.h"

namespace qel::dashboard_server::artifacts {

using records::ArtifactStorageConfig;

enum class ArtifactStorageProvider { S3, Local };

// Trimmed of Unicode white space and ASCII-lower-cased: "" and "s3" are S3, "local" is Local,
// anything else none.
std::optional<ArtifactStorageProvider> parse_storage_provider(std::string_view name);
// The provider dispatch of every storage operation: local exactly when the provider reads as local.
inline bool is_local(const ArtifactStorageConfig& config) {
  return parse_storage_provider(config.provider) == ArtifactStorageProvider::Local;
}

// Every character that is not an ASCII letter or digit, "-", "." or "_" becomes one "_"; "_" are
// then trimmed at both ends; nothing left gives "model.gguf".
std::string sanitize_file_name(std::string_view name);

// What a file system holds as one name of a path.
inline constexpr size_t kMaxPathNameBytes = 255;

// The last name of an object key: the sanitised file name, cut to its first bytes and its
// extension (a last "." and at most 31 bytes after it) when it is longer than kMaxPathNameBytes,
// so that every storage can hold it as one name of a path (the artifact keeps the whole name as its
// file name).
std::string key_file_name(std::string_view file_name);

// key_prefix without its "/" at both ends (left out when empty), the first id, the optional second
// id, the third and fourth ids and key_file_name of the file name, joined with "/".
std::string build_object_key(const ArtifactStorageConfig& config, std::string_view first,
                             const std::optional<std::string>& second, std::string_view third,
                             std::string_view fourth, std::string_view file_name);

// "local://<key>" for a local endpoint, else the public base address with one "/" and the key.
std::string object_public_url(const ArtifactStorageConfig& config, std::string_view object_key);

// A fresh version-4 UUID, lower case with hyphens.
std::string new_uuid_v4();

}  // namespace qel::dashboard_server::artifacts
