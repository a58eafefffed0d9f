#include "qel_dashboard_server/routes/workspace_routes.h"

#include "common/unicode.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"

namespace qel::dashboard_server::routes {

using docdb::Value;

Result<records::Workspace, RpcStatus> find_workspace(docdb::Database& db, std::string_view workspace_key) {
  QEL_TRY(auto workspace, select_one<records::Workspace>(db, "SELECT * FROM workspace WHERE id = $workspace_id",
                                                         {{"workspace_id", Value(id_in("workspace", workspace_key))}},
                                                         "Failed to query workspace: ",
                                                         "Failed to take workspace result: "));
  if (!workspace) return Err(not_found("Workspace id " + std::string(workspace_key) + " not found"));
  return std::move(*workspace);
}

Result<std::string, RpcStatus> trimmed_name(std::string_view name, std::string_view empty_message) {
  std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty()) return Err(invalid_argument(std::string(empty_message)));
  return std::string(trimmed);
}

Result<void, RpcStatus> ensure_workspace_name_free(docdb::Database& tx, const docdb::RecordId& user_id,
                                                   const std::string& name,
                                                   const std::optional<docdb::RecordId>& except) {
  docdb::Params params{{"user_id", Value(user_id)}, {"workspace_name", Value(name)}};
  std::string text = "SELECT * FROM workspace WHERE ";
  if (except) {
    text += "id != $workspace_id AND ";
    params["workspace_id"] = Value(*except);
  }
  text += "$user_id IN members AND string::lowercase(name) = string::lowercase($workspace_name) LIMIT 1";
  QEL_TRY(auto clash, select_one<records::Workspace>(tx, text, params, "Failed to check workspace name: ",
                                                     "Failed to read workspace name check: "));
  if (clash) return Err(rpc_status(StatusCode::kAlreadyExists, "Workspace name '" + name + "' already exists"));
  return {};
}

Result<std::vector<records::Group>, RpcStatus> load_workspace_groups(docdb::Database& db,
                                                                     const docdb::RecordId& workspace_id) {
  return select_list<records::Group>(db, "SELECT * FROM group WHERE workspace_id = $workspace_id",
                                     {{"workspace_id", Value(workspace_id)}}, "Failed to query groups: ",
                                     "Failed to take groups result: ");
}

Result<docdb::RecordId, RpcStatus> create_record(docdb::Database& tx, std::string_view table,
                                                 const docdb::Value& content, std::string_view failed,
                                                 std::string_view no_record) {
  auto stored = tx.create(std::string(table), content);
  if (!stored.ok()) return Err(internal_error(std::string(failed) + stored.error().message));
  auto record = written_record(std::move(stored).value());
  if (!record) return Err(internal_error(std::string(no_record)));
  auto id = records::read_record_id(*record);
  if (!id.ok()) return Err(internal_error(std::string(no_record)));
  return std::move(id).value();
}

qel_dashboard::ObjectAddedReply object_added(std::string_view result, std::string_view status,
                                             const docdb::RecordId& id) {
  qel_dashboard::ObjectAddedReply added;
  added.set_result(std::string(result));
  added.set_status(std::string(status));
  added.set_created_id(records::record_key_text(id));
  return added;
}

records::Role* find_role(std::vector<records::Role>& roles, std::string_view role_key) {
  for (auto& role : roles) {
    if (role.id && role.id->key == role_key) return &role;
  }
  return nullptr;
}

Result<void, RpcStatus> remove_workspace_member(docdb::Database& tx, records::Workspace workspace,
                                                const docdb::RecordId& user_id) {
  const docdb::RecordId workspace_id = *workspace.id;
  QEL_TRY(auto roles, permissions::load_workspace_roles(tx, workspace_id));
  for (auto& role : roles) remove_record_id(role.members, user_id);
  QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(roles));
  QEL_TRY(auto groups, load_workspace_groups(tx, workspace_id));
  for (auto& group : groups) {
    remove_record_id(group.members, user_id);
    remove_member_permissions(group.member_permissions, user_id);
  }
  remove_record_id(workspace.members, user_id);

  for (const auto& group : groups) {
    if (group.id) QEL_TRY_VOID(write_back(tx, *group.id, group, "Failed to update group: "));
  }
  for (const auto& role : roles) {
    if (role.id) QEL_TRY_VOID(write_back(tx, *role.id, role, "Failed to update role: "));
  }
  QEL_TRY_VOID(write_back(tx, workspace_id, workspace, "Failed to update workspace: "));
  auto grants = statements_ok(tx.query(
      "DELETE workspace_filesystem_sandbox_grant WHERE workspace_id = $workspace_id AND subject_type.User != NONE "
      "AND subject_id = $subject_id RETURN NONE",
      {{"workspace_id", Value(workspace_id)}, {"subject_id", Value(records::record_key_text(user_id))}}));
  if (!grants.ok()) return Err(internal_error("Failed to delete sandbox grants: " + grants.error().message));
  return {};
}

}  // namespace qel::dashboard_server::routes
