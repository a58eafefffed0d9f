// The workspace permission model. Every right inside a workspace is one of fourteen permission
// keys; roles give keys to the members they list, and a member's keys are the union over the
// workspace's roles that list them. A workspace administrator holds all fourteen; every workspace
// keeps at least one. Inside a group, `member_permissions` grants single members group keys.
//
// The pure rules come first; then the checks that load roles, workspaces and groups. The checks
// read through the handle they are given: a method that reads, checks and then writes passes its
// write transaction, so that the check and the write are one step for every other writer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "qel_dashboard_server/objects/workspace.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes::permissions {

struct PermissionInfo {
  std::string_view key;
  std::string_view label;
  std::string_view description;
};
// The catalogue, in its fixed order ("manage_workspace" first, "delete_feedback" last).
const std::vector<PermissionInfo>& catalogue();

inline constexpr std::string_view kInviteUsers = "invite_users";
inline constexpr const char* kKeepAdminMessage =
    "A workspace must keep at least one member with every administrative permission.";

// The fourteen keys in catalogue order.
std::vector<std::string> all_permission_keys();
// One PermissionDefinition {id: key, label, description} per key, in catalogue order.
std::vector<qel_dashboard::PermissionDefinition> workspace_permission_definitions();
// True when every catalogue key occurs in `keys` (exact, case-sensitive); order, repeats and other
// texts do not matter.
bool has_all_admin_permissions(const std::vector<std::string>& keys);
// The union of the permissions of the roles listing `user_id`, each key once, in byte order.
std::vector<std::string> collect_user_permissions(const std::vector<records::Role>& roles, const docdb::RecordId& user_id);
// collect_user_permissions of every member of the roles at once, by "<table>:<key>" of the member:
// one pass over the roles' members, however many there are.
std::map<std::string, std::vector<std::string>> permissions_by_member(const std::vector<records::Role>& roles);
// How many of `users` hold all fourteen keys through these roles.
size_t count_members_with_all_admin_permissions(const std::vector<docdb::RecordId>& users,
                                                const std::vector<records::Role>& roles);
// True when some member of some role holds all fourteen keys through the roles.
bool any_member_has_all_admin_permissions(const std::vector<records::Role>& roles);
// PermissionDenied kKeepAdminMessage unless any_member_has_all_admin_permissions(roles).
Result<void, RpcStatus> ensure_workspace_keeps_admin(const std::vector<records::Role>& roles);
// A member of the workspace's roles who holds every catalogue key through them as `db` stores them,
// if there is one (read as ensure_workspace_keeps_admin reads).
Result<std::optional<docdb::RecordId>, RpcStatus> member_with_every_key(docdb::Database& db,
                                                                       const docdb::RecordId& workspace_id);
// The same rule over the workspace's roles as `db` stores them, reading only the members of the
// roles that give the catalogue's first key and the roles of those members: Internal "Failed to
// query roles: ..." / "Failed to take roles result: ...".
Result<void, RpcStatus> ensure_workspace_keeps_admin(docdb::Database& db, const docdb::RecordId& workspace_id);

// "SELECT * FROM role WHERE workspace_id = $workspace_id": Internal "Failed to query roles: ..." /
// "Failed to take roles result: ...".
Result<std::vector<records::Role>, RpcStatus> load_workspace_roles(docdb::Database& db,
                                                                   const docdb::RecordId& workspace_id);
// The union of the keys of the workspace's roles that list the user, each once, in byte order (only
// those roles are read).
// `except`: a role left out of the union.
Result<std::vector<std::string>, RpcStatus> user_workspace_permissions(
    docdb::Database& db, const docdb::RecordId& user_id, const docdb::RecordId& workspace_id,
    const std::optional<docdb::RecordId>& except = std::nullopt);
Result<bool, RpcStatus> has_workspace_permission(docdb::Database& db, const docdb::RecordId& user_id,
                                                 const docdb::RecordId& workspace_id, std::string_view key);
Result<bool, RpcStatus> is_workspace_admin(docdb::Database& db, const docdb::RecordId& user_id,
                                           const docdb::RecordId& workspace_id);
// PermissionDenied "Missing permission: <key>" unless the user holds the key in the workspace.
Result<void, RpcStatus> require_workspace_permission(docdb::Database& db, const docdb::RecordId& user_id,
                                                     const docdb::RecordId& workspace_id, std::string_view key);
// The workspace without its lists, or Internal "Failed to query workspace: ..." / "Failed to take
// workspace result: ..." or NotFound "Workspace does not exist".
Result<records::WorkspaceHead, RpcStatus> get_workspace(docdb::Database& db, const docdb::RecordId& workspace_id);
// workspace:<key as sent>, after get_workspace and require_workspace_permission.
Result<docdb::RecordId, RpcStatus> require_workspace_permission_by_id(docdb::Database& db,
                                                                      const docdb::RecordId& user_id,
                                                                      std::string_view workspace_key,
                                                                      std::string_view key);
// The group without its lists, or Internal "Failed to query group: ..." / "Failed to take group
// result: ...", NotFound "Group does not exist" / "Group does not exist in workspace".
Result<records::GroupHead, RpcStatus> get_group_in_workspace(docdb::Database& db, const docdb::RecordId& workspace_id,
                                                         const docdb::RecordId& group_id);
// The group, when the user holds `workspace_key` in the workspace or an own entry of the group's
// member_permissions lists `group_key`; else PermissionDenied "Missing group permission: <group key>".
// The keys the group's member_permissions give the user (only the user's entries are read).
Result<std::vector<std::string>, RpcStatus> group_member_keys(docdb::Database& db, const docdb::RecordId& group_id,
                                                              const docdb::RecordId& user_id);
Result<records::GroupHead, RpcStatus> require_group_permission(docdb::Database& db, const docdb::RecordId& user_id,
                                                           const docdb::RecordId& workspace_id,
                                                           const docdb::RecordId& group_id,
                                                           std::string_view workspace_key, std::string_view group_key);

}  // namespace qel::dashboard_server::routes::permissions
