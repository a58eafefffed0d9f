// UpdateGroupSettings: whether members' locally kept messages may stay on their removal.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// Sets one group's retention flag for an authenticated caller who holds "manage_groups" in the
// workspace. The permission check, the group lookup, the write and the report of its listing
// growth share one transaction, so a failure in any of them ends the call with that error and no
// success reply. The budget note is handed on only after the transaction has succeeded.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::update_group_settings(
    Request<qel_dashboard::UpdateGroupSettingsObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId workspace_id = id_in("workspace", r.message.workspace_id());
  const docdb::RecordId group_id = id_in("group", r.message.group_id());
  // Declared outside the lambda because resources_written takes it inside the transaction and
  // listing_budget_committed needs it afterwards.
  ListingBudgetNote unchecked;
  QEL_TRY_VOID(run_transaction(db, "update group settings", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    // An unknown workspace has no roles, so the caller holds nothing there.
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, workspace_id, "manage_groups"));
    // The update below selects by group id alone, so this lookup is what ties the group to the
    // workspace whose permission was checked.
    QEL_TRY_VOID(permissions::get_group_in_workspace(tx, workspace_id, group_id));
    // Not checked against the budget: the flag adds at most its own field to a reader's group entry.
    qel_dashboard::GetAvailableResourcesReply listed;
    // Set to true whatever the request holds: a true flag takes at least as many bytes as a false
    // one, so the growth measured covers both.
    listed.add_workspaces()->add_groups()->set_allow_local_message_retention_on_removal(true);
    QEL_TRY_VOID(run_statement(tx,
                         "UPDATE group SET allow_local_message_retention_on_removal = $allow, timestamp_updated = $now "
                         "WHERE id = $group_id RETURN NONE",
                         {{"group_id", docdb::Value(group_id)},
                          {"allow", docdb::Value(r.message.allow_local_message_retention_on_removal())},
                          {"now", records::Codec<uint64_t>::write(clock().unix_seconds())}},
                         "Failed to update group settings: "));
    return resources_written(
        tx, db, {.workspace = workspace_id, .growth = resources_growth_of(listed), .groups = {group_id}}, &unchecked);
  }));
  listing_budget_committed(db, unchecked);
  return reply(standard_reply("Group settings updated successfully", "success"));
}

}  // namespace qel::dashboard_server::routes
