// RenameWorkspace: a new name, unique among the caller's workspaces letter case aside.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::rename_workspace(
    Request<qel_dashboard::RenameWorkspaceObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(std::string name, trimmed_name(r.message.new_name(), "Workspace name cannot be empty"));
  QEL_TRY_VOID(refuse_control_characters(name, "Workspace name"));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "rename workspace", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_workspace"));
    QEL_TRY_VOID(ensure_workspace_name_free(tx, *caller.id, name, workspace.id));
    QEL_TRY_VOID(run_statement(tx, "UPDATE workspace SET name = $name, timestamp_updated = $now WHERE id = $workspace_id "
                               "RETURN NONE",
                               {{"workspace_id", docdb::Value(*workspace.id)}, {"name", docdb::Value(name)},
                                {"now", records::Codec<uint64_t>::write(clock().unix_seconds())}},
                               "Failed to update workspace: "));
    // Only the name changes: the workspace's entry changes by what the name's field does.
    qel_dashboard::GetAvailableResourcesReply was, listed;
    was.add_workspaces()->set_name(workspace.name);
    listed.add_workspaces()->set_name(name);
    const ResourcesDelta delta = resources_delta(was, listed);
    return check_resources_budget(
        tx, db, {.workspace = *workspace.id, .growth = delta.growth, .shrink = delta.shrink, .head = true}, &note);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("Workspace renamed successfully", "success"));
}

}  // namespace qel::dashboard_server::routes
