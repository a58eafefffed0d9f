// A tool a workspace shares with its members (table `tool`): the built-in tools every new workspace
// gets, and the tools its members add.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

struct Tool {
  std::optional<RecordId> id{};
  std::string name;
  std::string description{};
  std::string tool_type{};  // "builtin_<tool id>" for a built-in tool; any text otherwise
  std::string config_json{};  // kept as sent, never parsed
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;

  static constexpr std::string_view kTypeName = "Tool";
  static auto fields() {
    return std::tuple{field("id", &Tool::id),
                      field("name", &Tool::name),
                      field("description", &Tool::description),
                      field("tool_type", &Tool::tool_type),
                      field("config_json", &Tool::config_json),
                      field("timestamp_created", &Tool::timestamp_created),
                      field("timestamp_updated", &Tool::timestamp_updated)};
  }
  bool operator==(const Tool&) const = default;
};

}  // namespace qel::dashboard_server::records
