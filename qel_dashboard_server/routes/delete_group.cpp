// DeleteGroup: removes a group of the workspace and its folder links (a link to a group that is
// gone could not be unlinked: unlinking needs the group); other records that name it keep naming it.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_group(Request<qel_dashboard::DeleteGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // its figure goes with it
  QEL_TRY_VOID(run_transaction(db, "delete group", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_groups"));
    QEL_TRY_VOID(run_statement(tx, "DELETE group WHERE id = $group_id AND workspace_id = $workspace_id RETURN NONE",
                               {{"group_id", docdb::Value(id_in("group", r.message.group_id()))},
                                {"workspace_id", docdb::Value(*workspace.id)}},
                               "Failed to delete group: "));
    // Only when the group was this workspace's: the statement above deleted nothing otherwise.
    QEL_TRY_VOID(run_statement(tx,
                               "DELETE workspace_folder_group_link WHERE group_id = $group_id AND workspace_id = "
                               "$workspace_id RETURN NONE",
                               {{"group_id", docdb::Value(id_in("group", r.message.group_id()))},
                                {"workspace_id", docdb::Value(*workspace.id)}},
                               "Failed to delete folder links: "));
    return resources_group_deleted(tx, db, id_in("group", r.message.group_id()), &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
