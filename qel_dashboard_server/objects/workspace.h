// Workspaces (table `workspace`), their groups (table `group`) with the per-member grants inside a
// group, and their roles (table `role`), which give permission keys to the members they list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

// The store keeps `name_lowercase` beside `name` for the name rule (workspace_routes.h), computing
// it from the name on every write of a workspace (the schema, database.cpp); it is no field here,
// and a Workspace written back whole, or any other write, gets it all the same.
struct Workspace {
  std::optional<RecordId> id{};
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name;
  std::vector<RecordId> models{};
  std::vector<RecordId> agents{};
  std::vector<RecordId> tools{};
  std::vector<RecordId> extensions{};
  std::vector<RecordId> servers{};
  std::vector<RecordId> members{};
  std::optional<RecordId> active_artifact_endpoint_id{};

  static constexpr std::string_view kTypeName = "Workspace";
  static auto fields() {
    return std::tuple{field("id", &Workspace::id),
                      field("timestamp_created", &Workspace::timestamp_created),
                      field("timestamp_updated", &Workspace::timestamp_updated),
                      field("name", &Workspace::name),
                      field("models", &Workspace::models),
                      field("agents", &Workspace::agents),
                      field("tools", &Workspace::tools),
                      field("extensions", &Workspace::extensions),
                      field("servers", &Workspace::servers),
                      field("members", &Workspace::members),
                      field("active_artifact_endpoint_id", &Workspace::active_artifact_endpoint_id)};
  }
  bool operator==(const Workspace&) const = default;
};

// One member's permission keys inside one group (an element of Group::member_permissions).
struct GroupMemberPermissions {
  RecordId user_id;
  std::vector<std::string> permissions;

  static constexpr std::string_view kTypeName = "GroupMemberPermissions";
  static auto fields() {
    return std::tuple{field("user_id", &GroupMemberPermissions::user_id),
                      field("permissions", &GroupMemberPermissions::permissions)};
  }
  bool operator==(const GroupMemberPermissions&) const = default;
};

struct Group {
  std::optional<RecordId> id{};
  RecordId workspace_id{};
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name{};
  std::vector<RecordId> models{};
  std::vector<RecordId> agents{};
  std::vector<RecordId> tools{};
  std::vector<RecordId> extensions{};
  std::vector<RecordId> members{};
  std::vector<GroupMemberPermissions> member_permissions{};
  bool allow_local_message_retention_on_removal = false;

  static constexpr std::string_view kTypeName = "Group";
  static auto fields() {
    return std::tuple{field("id", &Group::id),
                      field("workspace_id", &Group::workspace_id),
                      field("timestamp_created", &Group::timestamp_created),
                      field("timestamp_updated", &Group::timestamp_updated),
                      field("name", &Group::name),
                      field("models", &Group::models),
                      field("agents", &Group::agents),
                      field("tools", &Group::tools),
                      field("extensions", &Group::extensions),
                      field("members", &Group::members),
                      field("member_permissions", &Group::member_permissions),
                      field("allow_local_message_retention_on_removal",
                            &Group::allow_local_message_retention_on_removal)};
  }
  bool operator==(const Group&) const = default;
};

struct Role {
  std::optional<RecordId> id{};
  RecordId workspace_id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name;
  std::vector<std::string> permissions{};  // permission keys, as stored (any text)
  std::vector<RecordId> members{};

  static constexpr std::string_view kTypeName = "Role";
  static auto fields() {
    return std::tuple{field("id", &Role::id),
                      field("workspace_id", &Role::workspace_id),
                      field("timestamp_created", &Role::timestamp_created),
                      field("timestamp_updated", &Role::timestamp_updated),
                      field("name", &Role::name),
                      field("permissions", &Role::permissions),
                      field("members", &Role::members)};
  }
  bool operator==(const Role&) const = default;
};

// A workspace without its lists, read by the writes that test or change a list through statements
// of their own rather than reading and writing it whole. Decode errors name the type as Workspace.
struct WorkspaceHead {
  std::optional<RecordId> id{};
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name;
  std::optional<RecordId> active_artifact_endpoint_id{};

  static constexpr std::string_view kTypeName = "Workspace";
  static constexpr bool kReadInPart = true;  // never written back whole
  static auto fields() {
    return std::tuple{field("id", &WorkspaceHead::id),
                      field("timestamp_created", &WorkspaceHead::timestamp_created),
                      field("timestamp_updated", &WorkspaceHead::timestamp_updated),
                      field("name", &WorkspaceHead::name),
                      field("active_artifact_endpoint_id", &WorkspaceHead::active_artifact_endpoint_id)};
  }
};

// A group without its lists of resources and members (its member_permissions stay out too).
struct GroupHead {
  std::optional<RecordId> id{};
  RecordId workspace_id{};
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name{};
  bool allow_local_message_retention_on_removal = false;

  static constexpr std::string_view kTypeName = "Group";
  static constexpr bool kReadInPart = true;  // never written back whole
  static auto fields() {
    return std::tuple{field("id", &GroupHead::id),
                      field("workspace_id", &GroupHead::workspace_id),
                      field("timestamp_created", &GroupHead::timestamp_created),
                      field("timestamp_updated", &GroupHead::timestamp_updated),
                      field("name", &GroupHead::name),
                      field("allow_local_message_retention_on_removal",
                            &GroupHead::allow_local_message_retention_on_removal)};
  }
};

// A role without its members.
struct RoleHead {
  std::optional<RecordId> id{};
  RecordId workspace_id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;
  std::string name;
  std::vector<std::string> permissions{};

  static constexpr std::string_view kTypeName = "Role";
  static constexpr bool kReadInPart = true;  // never written back whole
  static auto fields() {
    return std::tuple{field("id", &RoleHead::id),
                      field("workspace_id", &RoleHead::workspace_id),
                      field("timestamp_created", &RoleHead::timestamp_created),
                      field("timestamp_updated", &RoleHead::timestamp_updated),
                      field("name", &RoleHead::name),
                      field("permissions", &RoleHead::permissions)};
  }
};

// The permission keys of a role, as a member's permission check reads them.
struct RoleKeys {
  std::vector<std::string> permissions{};

  static constexpr std::string_view kTypeName = "Role";
  static constexpr bool kReadInPart = true;  // never written back whole
  static auto fields() { return std::tuple{field("permissions", &RoleKeys::permissions)}; }
};

// The members of a role (as the administrator rule reads the roles that can make one), or of
// another record read for its members alone.
struct RoleMembers {
  std::vector<RecordId> members{};

  static constexpr std::string_view kTypeName = "Role";
  static constexpr bool kReadInPart = true;  // never written back whole
  static auto fields() { return std::tuple{field("members", &RoleMembers::members)}; }
};

// A group's member_permissions (as read: perhaps only one member's entries).
struct GroupMemberKeys {
  std::vector<GroupMemberPermissions> member_permissions{};

  static constexpr std::string_view kTypeName = "Group";
  static constexpr bool kReadInPart = true;  // never written back whole
  static auto fields() { return std::tuple{field("member_permissions", &GroupMemberKeys::member_permissions)}; }
};

}  // namespace qel::dashboard_server::records
