// SetGroupMemberPermissions: the group permissions one member holds in one group, replaced whole.
#include <algorithm>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::set_group_member_permissions(
    Request<qel_dashboard::SetGroupMemberPermissionsObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId group_id = id_in("group", r.message.group_id());
  const docdb::RecordId user_id = user_id_in(r.message.user_id());
  std::vector<std::string> keys(r.message.permissions().begin(), r.message.permissions().end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "set group member permissions", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace,
            permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_group_members"));
    QEL_TRY(records::GroupHead group, permissions::get_group_in_workspace(tx, *workspace.id, group_id));
    QEL_TRY(bool member, list_holds(tx, group_id, "members", docdb::Value(user_id), "Failed to query group: "));
    if (!member) return Err(invalid_argument("Group permissions can only be assigned to group members"));
    for (const auto& key : keys) {
      if (key != permissions::kInviteUsers && key != "manage_resources") {
        return Err(invalid_argument("Unknown group permission"));
      }
    }
    // The member's entries give way to one at the end of the list.
    QEL_TRY_VOID(remove_group_member_permissions(tx, group.workspace_id, group_id, user_id, "Failed to update group: "));
    if (!keys.empty()) {
      QEL_TRY_VOID(list_append(tx, group_id, "member_permissions",
                               records::encode(records::GroupMemberPermissions{.user_id = user_id, .permissions = keys}),
                               "Failed to update group: "));
    }
    QEL_TRY_VOID(touch_record(tx, group_id, clock().unix_seconds(), "Failed to update group: "));
    // The member's entry in the group is replaced by this one; group keys show no more of the
    // listing to anyone.
    qel_dashboard::GetAvailableResourcesReply listed;
    auto* entry = listed.add_workspaces()->add_groups()->add_member_permissions();
    entry->set_user_id(records::record_key_text(user_id));
    for (const auto& key : keys) entry->add_permissions(key);
    return check_resources_budget(tx, db, {.workspace = group.workspace_id, .growth = resources_growth_of(listed), .groups = {group_id}},
        &note);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
