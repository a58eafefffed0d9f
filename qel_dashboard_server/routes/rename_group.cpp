// RenameGroup: a new name for a group of the workspace.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::rename_group(Request<qel_dashboard::RenameGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(std::string name, trimmed_name(r.message.new_name(), "Group name cannot be empty"));
  QEL_TRY_VOID(refuse_control_characters(name, "Group name"));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "rename group", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_groups"));
    const docdb::RecordId group_id = id_in("group", r.message.group_id());
    QEL_TRY(auto group, select_head<records::GroupHead>(tx, group_id, "Failed to get group: ", "Failed to get group: "));
    if (!group) return Err(not_found("Group not found"));
    if (!(group->workspace_id == *workspace.id)) return Err(not_found("Group not found"));
    QEL_TRY_VOID(run_statement(tx, "UPDATE group SET name = $name, timestamp_updated = $now WHERE id = $group_id "
                               "RETURN NONE",
                               {{"group_id", docdb::Value(group_id)}, {"name", docdb::Value(name)},
                                {"now", records::Codec<uint64_t>::write(clock().unix_seconds())}},
                               "Failed to update group: "));
    // Only the name changes: the group's entry changes by what the name's field does.
    qel_dashboard::GetAvailableResourcesReply was, listed;
    was.add_workspaces()->add_groups()->set_name(group->name);
    listed.add_workspaces()->add_groups()->set_name(name);
    const ResourcesDelta delta = resources_delta(was, listed);
    return check_resources_budget(
        tx, db,
        {.workspace = group->workspace_id, .growth = delta.growth, .shrink = delta.shrink, .groups = {group_id}},
        &note);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("Group renamed successfully", "success"));
}

}  // namespace qel::dashboard_server::routes
