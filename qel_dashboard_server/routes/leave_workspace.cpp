// LeaveWorkspace: the caller takes themselves out of a workspace, unless they are its last
// administrator.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::leave_workspace(
    Request<qel_dashboard::LeaveWorkspaceObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // lengthens no listing: the figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "leave workspace", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    // No membership is asked for: a caller in none of the workspace's lists leaves nothing behind,
    // and the answer is ok.
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY_VOID(remove_workspace_member(tx, *workspace.id, *caller.id));
    return resources_written(tx, db, {.workspace = *workspace.id, .readers = {*caller.id}}, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
