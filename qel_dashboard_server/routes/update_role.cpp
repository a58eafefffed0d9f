// UpdateRole: a role's name and keys replaced, unless no member would then hold every key.
#include <map>

#include <set>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::update_role(Request<qel_dashboard::UpdateRoleObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY_VOID(refuse_control_characters(r.message.name(), "Role name"));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "update role", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace,
            permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    QEL_TRY(records::RoleHead target, find_workspace_role(tx, *workspace.id, r.message.role_id()));
    const docdb::RecordId role_id = id_in("role", r.message.role_id());
    const records::RoleHead was = target;
    target.name = r.message.name();
    target.permissions.assign(r.message.permissions().begin(), r.message.permissions().end());
    docdb::Array keys;
    for (const auto& key : target.permissions) keys.emplace_back(key);
    QEL_TRY_VOID(run_statement(tx,
                               "UPDATE role SET name = $name, permissions = $permissions, timestamp_updated = $now "
                               "WHERE id = $role_id RETURN NONE",
                               {{"role_id", docdb::Value(role_id)}, {"name", docdb::Value(target.name)},
                                {"permissions", docdb::Value(std::move(keys))},
                                {"now", records::Codec<uint64_t>::write(clock().unix_seconds())}},
                               "Failed to update role: "));
    // Checked as the transaction leaves the roles: a refusal cancels the write above.
    QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(tx, *workspace.id));
    // Every member sees the role with its new name and keys (its members are as they were); its
    // members also see their keys.
    auto role_entry = [&](const records::RoleHead& role) {
      qel_dashboard::GetAvailableResourcesReply listed;
      auto* entry = listed.add_workspaces();
      *entry->add_roles() = role_to_message(records::Role{
          .id = role_id, .workspace_id = role.workspace_id, .name = role.name, .permissions = role.permissions});
      for (const auto& key : role.permissions) entry->add_current_user_permissions(key);
      return listed;
    };
    const ResourcesDelta delta = resources_delta(role_entry(was), role_entry(target));
    ResourcesChange change{
        .workspace = target.workspace_id, .growth = delta.growth, .shrink = delta.shrink, .head = true};
    // Its members' places are read anew where their keys may now show them all of the workspace, or
    // no longer: only when the role's keys change whether they show it whole. Otherwise every
    // member's place stays as it is, and what each member sees more is the head's growth.
    if (keys_show_whole_workspace(was.permissions) == keys_show_whole_workspace(target.permissions)) {
      return check_resources_budget(tx, db, change, &note);
    }
    QEL_TRY(auto stored, select_one<records::RoleMembers>(tx, "SELECT members FROM role WHERE id = $role_id",
                                                          {{"role_id", docdb::Value(role_id)}},
                                                          "Failed to query roles: ", "Failed to take roles result: "));
    if (stored) {
      std::set<std::string> seen;
      for (const auto& member : stored->members) {
        if (seen.insert(records::record_key_text(member)).second) change.readers.push_back(member);
      }
    }
    return check_resources_budget(tx, db, change, &note);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
