// Uploaded artifacts (table `artifact`) with the parts stored so far, and the storage endpoints of
// a workspace (table `artifact_endpoint`) with their settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

// One stored part of an upload: its number (1 for the first chunk) and the tag the storage gave.
struct ArtifactS3Part {
  int32_t part_number = 0;
  std::string etag;

  static constexpr std::string_view kTypeName = "ArtifactS3Part";
  static auto fields() {
    return std::tuple{field("part_number", &ArtifactS3Part::part_number), field("etag", &ArtifactS3Part::etag)};
  }
  bool operator==(const ArtifactS3Part&) const = default;
};

struct Artifact {
  std::optional<RecordId> id{};
  std::string upload_id;
  std::string filename;
  std::string object_key;
  std::string public_url;
  std::optional<std::string> content_type;
  uint64_t file_size = 0;
  uint64_t uploaded_size = 0;
  std::string workspace_id;  // the workspace's key as sent, not a record id
  std::optional<std::string> group_id{};
  std::string user_id;  // the uploader's key in the query notation
  std::string status;
  bool is_complete = false;
  std::string created_at;  // RFC 3339
  std::optional<std::string> s3_multipart_upload_id;
  std::vector<ArtifactS3Part> s3_parts{};
  RecordId artifact_endpoint_id;
  std::optional<std::string> resource_type{};
  std::map<std::string, std::string> metadata{};

  static constexpr std::string_view kTypeName = "Artifact";
  static auto fields() {
    return std::tuple{field("id", &Artifact::id),
                      field("upload_id", &Artifact::upload_id),
                      field("filename", &Artifact::filename),
                      field("object_key", &Artifact::object_key),
                      field("public_url", &Artifact::public_url),
                      field("content_type", &Artifact::content_type),
                      field("file_size", &Artifact::file_size),
                      field("uploaded_size", &Artifact::uploaded_size),
                      field("workspace_id", &Artifact::workspace_id),
                      field("group_id", &Artifact::group_id),
                      field("user_id", &Artifact::user_id),
                      field("status", &Artifact::status),
                      field("is_complete", &Artifact::is_complete),
                      field("created_at", &Artifact::created_at),
                      field("s3_multipart_upload_id", &Artifact::s3_multipart_upload_id),
                      field("s3_parts", &Artifact::s3_parts),
                      field("artifact_endpoint_id", &Artifact::artifact_endpoint_id),
                      field("resource_type", &Artifact::resource_type),
                      field("metadata", &Artifact::metadata)};
  }
  bool operator==(const Artifact&) const = default;
};

// The storage settings of an endpoint: a bucket of an S3-compatible store, or the server's local
// storage folder (provider "local", the S3 fields empty).
struct ArtifactStorageConfig {
  std::string provider;
  std::optional<std::string> endpoint{};
  std::string region{};
  std::string bucket{};
  std::optional<std::string> access_key_id{};
  std::optional<std::string> secret_access_key{};
  std::string public_base_url{};
  bool path_style = false;
  std::string key_prefix{};

  static constexpr std::string_view kTypeName = "ArtifactStorageConfig";
  static auto fields() {
    return std::tuple{field("provider", &ArtifactStorageConfig::provider),
                      field("endpoint", &ArtifactStorageConfig::endpoint),
                      field("region", &ArtifactStorageConfig::region),
                      field("bucket", &ArtifactStorageConfig::bucket),
                      field("access_key_id", &ArtifactStorageConfig::access_key_id),
                      field("secret_access_key", &ArtifactStorageConfig::secret_access_key),
                      field("public_base_url", &ArtifactStorageConfig::public_base_url),
                      field("path_style", &ArtifactStorageConfig::path_style),
                      field("key_prefix", &ArtifactStorageConfig::key_prefix)};
  }
  bool operator==(const ArtifactStorageConfig&) const = default;
};

struct ArtifactEndpoint {
  std::optional<RecordId> id{};
  RecordId workspace_id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name;
  ArtifactStorageConfig config;

  static constexpr std::string_view kTypeName = "ArtifactEndpoint";
  static auto fields() {
    return std::tuple{field("id", &ArtifactEndpoint::id),
                      field("workspace_id", &ArtifactEndpoint::workspace_id),
                      field("timestamp_created", &ArtifactEndpoint::timestamp_created),
                      field("timestamp_updated", &ArtifactEndpoint::timestamp_updated),
                      field("name", &ArtifactEndpoint::name),
                      field("config", &ArtifactEndpoint::config)};
  }
  bool operator==(const ArtifactEndpoint&) const = default;
};

}  // namespace qel::dashboard_server::records
