// What a workspace shares with its members besides models and tools (objects/tool.h): agents
// (instructions with a creativity setting and the tools they may use, table `agent`), outside model
// servers (address and access key, table `server`) and extensions (a
// packaged interface the members' applications install, table `extension`). Workspaces and groups
// refer to them through lists of their record ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/tool.h"  // Tool

namespace qel::dashboard_server::records {

struct Agent {
  std::optional<RecordId> id{};
  std::string name;
  std::string description;
  std::string instructions;
  uint32_t creativity = 0;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::vector<RecordId> tools;  // table `tool`; order and repeats as given

  static constexpr std::string_view kTypeName = "Agent";
  static auto fields() {
    return std::tuple{field("id", &Agent::id),
                      field("name", &Agent::name),
                      field("description", &Agent::description),
                      field("instructions", &Agent::instructions),
                      field("creativity", &Agent::creativity),
                      field("timestamp_created", &Agent::timestamp_created),
                      field("timestamp_updated", &Agent::timestamp_updated),
                      field("tools", &Agent::tools)};
  }
  bool operator==(const Agent&) const = default;
};

struct Server {
  std::optional<RecordId> id{};
  std::string name;
  std::string address;
  std::string api_key;  // what clients present to the server; shown only to those managing servers
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;

  static constexpr std::string_view kTypeName = "Server";
  static auto fields() {
    return std::tuple{field("id", &Server::id),
                      field("name", &Server::name),
                      field("address", &Server::address),
                      field("api_key", &Server::api_key),
                      field("timestamp_created", &Server::timestamp_created),
                      field("timestamp_updated", &Server::timestamp_updated)};
  }
  bool operator==(const Server&) const = default;
};

// The record's own id is the extension's id on the dashboard; `extension_id` is the package's.
struct Extension {
  std::optional<RecordId> id{};
  std::string name;
  std::string extension_id;
  std::string version{};
  std::string author{};
  std::string description{};
  std::string package_url{};
  std::string payload_url{};
  std::string payload_sha256{};
  std::string manifest_json{};
  std::optional<RecordId> artifact_id;  // table `artifact`
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  bool auto_install = false;

  static constexpr std::string_view kTypeName = "Extension";
  static auto fields() {
    return std::tuple{field("id", &Extension::id),
                      field("name", &Extension::name),
                      field("extension_id", &Extension::extension_id),
                      field("version", &Extension::version),
                      field("author", &Extension::author),
                      field("description", &Extension::description),
                      field("package_url", &Extension::package_url),
                      field("payload_url", &Extension::payload_url),
                      field("payload_sha256", &Extension::payload_sha256),
                      field("manifest_json", &Extension::manifest_json),
                      field("artifact_id", &Extension::artifact_id),
                      field("timestamp_created", &Extension::timestamp_created),
                      field("timestamp_updated", &Extension::timestamp_updated),
                      field("auto_install", &Extension::auto_install)};
  }
  bool operator==(const Extension&) const = default;
};

}  // namespace qel::dashboard_server::records
