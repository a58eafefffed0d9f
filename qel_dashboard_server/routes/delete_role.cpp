// DeleteRole: removes a role and with it its memberships, unless no member would then hold every
// key.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_role(Request<qel_dashboard::DeleteRoleObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // lengthens no listing: the figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "delete role", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace,
            permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    QEL_TRY_VOID(find_workspace_role(tx, *workspace.id, r.message.role_id()));
    const docdb::RecordId role_id = id_in("role", r.message.role_id());
    QEL_TRY(auto held, select_one<records::RoleMembers>(tx, "SELECT members FROM role WHERE id = $role_id",
                                                        {{"role_id", docdb::Value(role_id)}}, "Failed to query role: ",
                                                        "Failed to take role result: "));
    if (auto d = tx.remove(role_id); !d.ok()) return Err(internal_error("Failed to delete role: " + d.error().message));
    // Checked without the role: a refusal cancels its removal.
    QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(tx, *workspace.id));
    // Its members' keys may no longer show them all of the workspace.
    ResourcesChange change{.workspace = *workspace.id};
    if (held) change.readers = std::move(held->members);
    return resources_written(tx, db, change, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
