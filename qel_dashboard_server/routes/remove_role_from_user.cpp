// RemoveRoleFromUser: takes a role away from a user, unless no member would then hold every key.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::remove_role_from_user(
    Request<qel_dashboard::RemoveRoleFromUserObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId user_id = user_id_in(r.message.user_id());
  ListingBudgetNote not_grown;  // lengthens no listing: the figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "remove role from user", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace,
            permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    QEL_TRY_VOID(find_workspace_role(tx, *workspace.id, r.message.role_id()));
    const docdb::RecordId role_id = id_in("role", r.message.role_id());
    QEL_TRY_VOID(list_remove(tx, role_id, "members", docdb::Value(user_id), "Failed to update role: "));
    QEL_TRY_VOID(touch_record(tx, role_id, clock().unix_seconds(), "Failed to update role: "));
    // Checked as the transaction leaves the roles: a refusal cancels the writes above.
    QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(tx, *workspace.id));
    // The member's keys may no longer show it all of the workspace.
    return resources_written(tx, db, {.workspace = *workspace.id, .readers = {user_id}}, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
