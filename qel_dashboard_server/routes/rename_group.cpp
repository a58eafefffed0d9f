// RenameGroup: a new name for a group of the workspace.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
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
    QEL_TRY(records::Workspace workspace, find_workspace(tx, r.message.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_groups"));
    const docdb::RecordId group_id = id_in("group", r.message.group_id());
    auto stored = tx.select(group_id);
    if (!stored.ok()) return Err(internal_error("Failed to get group: " + stored.error().message));
    if (stored->is_none()) return Err(not_found("Group not found"));
    auto group = records::decode<records::Group>(std::move(stored).value());
    if (!group.ok()) return Err(internal_error("Failed to get group: " + group.error().message));
    if (!(group->workspace_id == *workspace.id)) return Err(not_found("Group not found"));
    group->name = name;
    group->timestamp_updated = clock().unix_seconds();
    QEL_TRY_VOID(write_back(tx, group_id, *group, "Failed to update group: "));
    // Only the name changes: the group's entry grows by no more than the new name's field.
    qel_dashboard::GetAvailableResourcesReply listed;
    listed.add_workspaces()->add_groups()->set_name(name);
    return check_resources_budget(tx, db, group->workspace_id, std::nullopt, resources_growth_of(listed), &note);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("Group renamed successfully", "success"));
}

}  // namespace qel::dashboard_server::routes
