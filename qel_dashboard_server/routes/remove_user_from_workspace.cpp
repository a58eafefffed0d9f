// RemoveUserFromWorkspace: a holder of manage_users takes another member out of the workspace,
// unless that would leave it without an administrator.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// Looks up the workspace, checks the caller's right, refuses self-removal and then removes the
// member, all on one transaction handle, so the right is judged on the same state the removal
// changes. An error at any step cancels the whole transaction and skips the listing note.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::remove_user_from_workspace(
    Request<qel_dashboard::RemoveUserFromWorkspaceObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // lengthens no listing: the figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "remove user from workspace", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_users"));
    const docdb::RecordId user_id = user_id_in(r.message.user_id());
    // Compared as record ids, after the sent text has been turned into one. The permission check
    // comes first, so a caller without manage_users gets the missing-permission error even when
    // naming themselves.
    if (*caller.id == user_id) {
      return Err(permission_denied("Cannot remove yourself from the workspace! Delete the workspace instead."));
    }
    // A refusal from this call is returned as it is, before resources_written runs for the removed
    // user.
    QEL_TRY_VOID(remove_workspace_member(tx, *workspace.id, user_id));
    return resources_written(tx, db, {.workspace = *workspace.id, .readers = {user_id}}, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
