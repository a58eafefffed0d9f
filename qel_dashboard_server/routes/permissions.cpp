/*
 * Works out which permission keys a user holds in a workspace or a group, and turns a missing key
 * into a PermissionDenied error. A user's keys are the union over the roles that list them as a
 * member, and an admin is anyone whose union covers the whole catalogue, not the holder of a
 * particular role. Some functions judge a list of roles already in memory; the others query the
 * database at each call and keep nothing between calls. The require functions build on these
 * queries and also check that the workspace or group exists.
 */
#include "qel_dashboard_server/routes/permissions.h"

#include <set>

#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes::permissions {

// The catalogue defines what an admin is, so a key added here has to be granted through roles
// before anyone counts as one again. The first entry also has a use of its own:
// member_with_every_key searches by it.
const std::vector<PermissionInfo>& catalogue() {
  static const std::vector<PermissionInfo> kCatalogue = {
      {"manage_workspace", "Manage workspace", "Rename and delete the workspace, and view full workspace details."},
      {"manage_roles", "Manage roles", "Create, edit, delete, assign, and remove workspace roles."},
      {"invite_users", "Invite users", "Invite users and manage pending invitations."},
      {"manage_users", "Manage users", "Remove users from the workspace."},
      {"manage_groups", "Manage groups", "Create, rename, and delete groups."},
      {"manage_group_members", "Manage group members", "Add and remove users from groups."},
      {"manage_models", "Manage models", "Add, update, and delete workspace models."},
      {"manage_agents", "Manage agents", "Add, update, and delete workspace agents."},
      {"manage_tools", "Manage tools", "Add, update, and delete workspace tools."},
      {"manage_extensions", "Manage extensions", "Add, update, and delete workspace extensions."},
      {"manage_servers", "Manage servers", "Add, update, and delete workspace servers."},
      {"link_resources", "Link resources", "Link and unlink models, agents, tools, extensions, and artifacts to groups."},
      {"view_feedback", "View feedback", "View and export workspace feedback entries."},
      {"delete_feedback", "Delete feedback", "Delete workspace feedback entries."},
  };
  return kCatalogue;
}

// A role holding exactly this list makes each of its members pass has_all_admin_permissions.
std::vector<std::string> all_permission_keys() {
  std::vector<std::string> out;
  for (const auto& p : catalogue()) out.emplace_back(p.key);
  return out;
}

std::vector<qel_dashboard::PermissionDefinition> workspace_permission_definitions() {
  std::vector<qel_dashboard::PermissionDefinition> out;
  for (const auto& p : catalogue()) {
    qel_dashboard::PermissionDefinition d;
    // The id sent out is the same key that roles store and that the checks compare, while label
    // and description are only text for display.
    d.set_id(std::string(p.key));
    d.set_label(std::string(p.label));
    d.set_description(std::string(p.description));
    out.push_back(std::move(d));
  }
  return out;
}

// Looks up each catalogue key in the list, so order, repeats and keys outside the catalogue make
// no difference. An empty list gives false. The first missing key ends the search.
bool has_all_admin_permissions(const std::vector<std::string>& keys) {
  for (const auto& p : catalogue()) {
    bool found = false;
    for (const auto& k : keys) {
      if (k == p.key) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Does not look at which workspace a role belongs to, so the caller passes the roles of one
// workspace only. The set merges overlaps and sorts: roles with {view_feedback, invite_users} and
// {view_feedback, manage_tools} give invite_users, manage_tools, view_feedback.
std::vector<std::string> collect_user_permissions(const std::vector<records::Role>& roles,
                                                  const docdb::RecordId& user_id) {
  std::set<std::string> keys;
  for (const auto& role : roles) {
    if (contains_record_id(role.members, user_id)) keys.insert(role.permissions.begin(), role.permissions.end());
  }
  return {keys.begin(), keys.end()};
}

// Turns the roles inside out, from role to members into member to keys, in one pass. Members are
// named "table:key", the form a caller must use for lookups. Someone in no role has no entry at
// all, rather than an empty one.
std::map<std::string, std::vector<std::string>> permissions_by_member(const std::vector<records::Role>& roles) {
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& role : roles) {
    // operator[] creates the member's set at first sight; later roles add to it, and a key given
    // by two roles is kept once.
    for (const auto& m : role.members) keys[m.table + ':' + m.key].insert(role.permissions.begin(), role.permissions.end());
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [member, held] : keys) out.emplace(member, std::vector<std::string>(held.begin(), held.end()));
  return out;
}

// Counts the entries of users, so a role member missing from that list is not counted, and a user
// listed twice counts twice. The roles are grouped once up front, which leaves one map lookup per
// user.
size_t count_members_with_all_admin_permissions(const std::vector<docdb::RecordId>& users,
                                                const std::vector<records::Role>& roles) {
  const auto held = permissions_by_member(roles);
  size_t count = 0;
  for (const auto& user : users) {
    // Has to be built the same way as in permissions_by_member, or no user would be found.
    auto it = held.find(user.table + ':' + user.key);
    if (it != held.end() && has_all_admin_permissions(it->second)) ++count;
  }
  return count;
}

// The keys may come from several roles: if one role gives half the catalogue and another the rest,
// a member of both is enough. Members are taken from the roles alone, without a list of users to
// compare with.
bool any_member_has_all_admin_permissions(const std::vector<records::Role>& roles) {
  for (const auto& [member, keys] : permissions_by_member(roles)) {
    if (has_all_admin_permissions(keys)) return true;
  }
  return false;
}

// Judges the list exactly as given and reads nothing from the database, so roles edited in memory
// can be tested before they are stored.
Result<void, RpcStatus> ensure_workspace_keeps_admin(const std::vector<records::Role>& roles) {
  if (!any_member_has_all_admin_permissions(roles)) return Err(permission_denied(kKeepAdminMessage));
  return {};
}

// Loads whole role records, for callers that need the in-memory functions above. A failed query
// and a result that cannot be read both become Internal errors, told apart by their prefix.
Result<std::vector<records::Role>, RpcStatus> load_workspace_roles(docdb::Database& db,
                                                                   const docdb::RecordId& workspace_id) {
  auto result = db.query("SELECT * FROM role WHERE workspace_id = $workspace_id",
                         {{"workspace_id", docdb::Value(workspace_id)}});
  if (!result.ok()) return Err(internal_error("Failed to query roles: " + result.error().message));
  auto roles = records::take_list<records::Role>(*result, 0);
  if (!roles.ok()) return Err(internal_error("Failed to take roles result: " + roles.error().message));
  return std::move(roles).value();
}

// With except set, one role is left out of the union, which tells what the user would still hold
// without it. An empty result means that no remaining role gives the user a key.
Result<std::vector<std::string>, RpcStatus> user_workspace_permissions(docdb::Database& db,
                                                                       const docdb::RecordId& user_id,
                                                                       const docdb::RecordId& workspace_id,
                                                                       const std::optional<docdb::RecordId>& except) {
  // Only the roles that list the user, and of them only their keys.
  std::string text = "SELECT permissions FROM role WHERE workspace_id = $workspace_id AND $user_id IN members";
  docdb::Params params{{"workspace_id", docdb::Value(workspace_id)}, {"user_id", docdb::Value(user_id)}};
  // The condition and its parameter are added together, so the query never names a parameter that
  // was not supplied.
  if (except) {
    text += " AND id != $except";
    params["except"] = docdb::Value(*except);
  }
  auto result = db.query(text, params);
  if (!result.ok()) return Err(internal_error("Failed to query roles: " + result.error().message));
  auto roles = records::take_list<records::RoleKeys>(*result, 0);
  if (!roles.ok()) return Err(internal_error("Failed to take roles result: " + roles.error().message));
  // The union is needed because several roles may give the same key; the returned list is sorted
  // and free of repeats.
  std::set<std::string> keys;
  // The strings are moved out of the records, which are not read again afterwards.
  for (auto& role : *roles) keys.insert(std::make_move_iterator(role.permissions.begin()),
                                        std::make_move_iterator(role.permissions.end()));
  return std::vector<std::string>(keys.begin(), keys.end());
}

// Reads the stored roles, unlike the overload that takes a list. The moment of the call therefore
// matters: made before a change is written, it judges the roles as they were.
Result<void, RpcStatus> ensure_workspace_keeps_admin(docdb::Database& db, const docdb::RecordId& workspace_id) {
  QEL_TRY(auto admin, member_with_every_key(db, workspace_id));
  // Here admin is the optional inside the successful result; a database error has already returned
  // above and is not reported as a missing admin.
  if (!admin) return Err(permission_denied(kKeepAdminMessage));
  return {};
}

// One query finds the candidates, then each distinct candidate costs one more until the first who
// holds everything. An empty optional means that nobody does, and an error means that the question
// could not be answered.
Result<std::optional<docdb::RecordId>, RpcStatus> member_with_every_key(docdb::Database& db,
                                                                       const docdb::RecordId& workspace_id) {
  // A member holding every key holds the first one through some role: only the members of the
  // roles that give it can be that member.
  const std::string first(catalogue().front().key);
  auto result = db.query("SELECT members FROM role WHERE workspace_id = $workspace_id AND $key IN permissions",
                         {{"workspace_id", docdb::Value(workspace_id)}, {"key", docdb::Value(first)}});
  if (!result.ok()) return Err(internal_error("Failed to query roles: " + result.error().message));
  auto roles = records::take_list<records::RoleMembers>(*result, 0);
  if (!roles.ok()) return Err(internal_error("Failed to take roles result: " + roles.error().message));
  std::set<std::string> tried;
  for (const auto& role : *roles) {
    for (const auto& member : role.members) {
      // insert reports false for a member seen before. If one role lists u1 and u2 and another u2
      // again, the three entries cost at most two lookups.
      if (!tried.insert(member.table + ':' + member.key).second) continue;
      // The candidate query shows only who holds the first key, so the full union over all of the
      // member's roles is fetched here.
      QEL_TRY(auto keys, user_workspace_permissions(db, member, workspace_id));
      if (!has_all_admin_permissions(keys)) continue;
      return std::optional<docdb::RecordId>(member);
    }
  }
  return std::optional<docdb::RecordId>();
}

// Compares the whole key exactly and does not consult the catalogue, so a misspelt key gives false
// rather than an error.
Result<bool, RpcStatus> has_workspace_permission(docdb::Database& db, const docdb::RecordId& user_id,
                                                 const docdb::RecordId& workspace_id, std::string_view key) {
  QEL_TRY(auto keys, user_workspace_permissions(db, user_id, workspace_id));
  for (const auto& k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Needs every catalogue key, so a user short of just one, say delete_feedback, is not an admin.
Result<bool, RpcStatus> is_workspace_admin(docdb::Database& db, const docdb::RecordId& user_id,
                                           const docdb::RecordId& workspace_id) {
  QEL_TRY(auto keys, user_workspace_permissions(db, user_id, workspace_id));
  return has_all_admin_permissions(keys);
}

// Keeps two failures apart: a database error is passed on as it is, and only a completed lookup
// without the key becomes PermissionDenied.
Result<void, RpcStatus> require_workspace_permission(docdb::Database& db, const docdb::RecordId& user_id,
                                                     const docdb::RecordId& workspace_id, std::string_view key) {
  QEL_TRY(bool held, has_workspace_permission(db, user_id, workspace_id, key));
  if (!held) return Err(permission_denied("Missing permission: " + std::string(key)));
  return {};
}

Result<records::WorkspaceHead, RpcStatus> get_workspace(docdb::Database& db, const docdb::RecordId& workspace_id) {
  auto workspace = select_head<records::WorkspaceHead>(db, workspace_id, "Failed to query workspace: ",
                                                       "Failed to take workspace result: ");
  if (!workspace.ok()) return Err(std::move(workspace).error());
  if (!workspace->has_value()) return Err(not_found("Workspace does not exist"));
  // Two dereferences because an optional sits inside the Result: the first reaches the optional,
  // the second the record, which is moved out. Both layers were tested above.
  return std::move(**workspace);
}

// For callers that have only the workspace's key as text: it builds the record id, checks it and
// hands it back for the queries that follow.
Result<docdb::RecordId, RpcStatus> require_workspace_permission_by_id(docdb::Database& db,
                                                                      const docdb::RecordId& user_id,
                                                                      std::string_view workspace_key,
                                                                      std::string_view key) {
  docdb::RecordId workspace_id{"workspace", std::string(workspace_key)};
  // Existence is checked first, so an unknown workspace is reported as not found instead of as a
  // missing permission. The loaded record itself is not needed.
  QEL_TRY_VOID(get_workspace(db, workspace_id));
  QEL_TRY_VOID(require_workspace_permission(db, user_id, workspace_id, key));
  return workspace_id;
}

Result<records::GroupHead, RpcStatus> get_group_in_workspace(docdb::Database& db, const docdb::RecordId& workspace_id,
                                                             const docdb::RecordId& group_id) {
  QEL_TRY(auto group, select_head<records::GroupHead>(db, group_id, "Failed to query group: ",
                                                      "Failed to take group result: "));
  if (!group) return Err(not_found("Group does not exist"));
  // Ties the group to the workspace whose permissions are about to be consulted. Without this test
  // a key held in one workspace would open the groups of another.
  if (!(group->workspace_id == workspace_id)) return Err(not_found("Group does not exist in workspace"));
  return std::move(*group);
}

// Returns the keys granted directly in the group's own record; workspace roles play no part.
// Repeats are kept, which does no harm to a caller looking for one key.
Result<std::vector<std::string>, RpcStatus> group_member_keys(docdb::Database& db, const docdb::RecordId& group_id,
                                                              const docdb::RecordId& user_id) {
  // The filter inside the brackets lets the database send only this user's entries instead of the
  // whole member list.
  auto result = db.query("SELECT member_permissions[WHERE user_id = $user_id] AS member_permissions FROM group "
                         "WHERE id = $group_id",
                         {{"group_id", docdb::Value(group_id)}, {"user_id", docdb::Value(user_id)}});
  if (!result.ok()) return Err(internal_error("Failed to query group: " + result.error().message));
  auto group = records::take_one<records::GroupMemberKeys>(*result, 0);
  if (!group.ok()) return Err(internal_error("Failed to take group result: " + group.error().message));
  std::vector<std::string> out;
  // A group that was not found gives an empty list, not an error; require_group_permission has
  // already confirmed the group by the time it calls this.
  if (!*group) return out;
  for (auto& entry : (*group)->member_permissions) {
    // Repeats the query's filter on the decoded entries, so that the keys of another member are
    // never added.
    if (!(entry.user_id == user_id)) continue;
    out.insert(out.end(), entry.permissions.begin(), entry.permissions.end());
  }
  return out;
}

// Either key is enough: workspace_key held through the roles opens any group of the workspace,
// while group_key counts only in this group. The group comes back on success, so the caller need
// not load it again.
Result<records::GroupHead, RpcStatus> require_group_permission(docdb::Database& db, const docdb::RecordId& user_id,
                                                               const docdb::RecordId& workspace_id,
                                                               const docdb::RecordId& group_id,
                                                               std::string_view workspace_key,
                                                               std::string_view group_key) {
  // Runs before both permission checks, so a group from elsewhere ends as not found even for an
  // admin of this workspace.
  QEL_TRY(records::GroupHead group, get_group_in_workspace(db, workspace_id, group_id));
  QEL_TRY(bool held, has_workspace_permission(db, user_id, workspace_id, workspace_key));
  // Returning here saves the second lookup for users whose workspace roles already suffice.
  if (held) return group;
  QEL_TRY(auto keys, group_member_keys(db, group_id, user_id));
  for (const auto& k : keys) {
    if (k == group_key) return group;
  }
  // Reached only when both keys are missing, though the message names the group key alone.
  return Err(permission_denied("Missing group permission: " + std::string(group_key)));
}

}  // namespace qel::dashboard_server::routes::permissions
