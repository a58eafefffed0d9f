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
  ListingBudgetNote not_grown;  // adds to no listing: the kept figures still hold
  QEL_TRY_VOID(run_transaction(db, "remove role from user", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    resources_budget_unchecked(db, &not_grown);
    QEL_TRY(records::Workspace workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    QEL_TRY(auto roles, permissions::load_workspace_roles(tx, *workspace.id));
    records::Role* target = find_role(roles, r.message.role_id());
    if (!target) return Err(not_found("Role does not exist"));
    remove_record_id(target->members, user_id);
    target->timestamp_updated = clock().unix_seconds();
    QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(roles));
    return write_back(tx, *target->id, *target, "Failed to update role: ");
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
