// UpdateRole: a role's name and keys replaced, unless no member would then hold every key.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::update_role(Request<qel_dashboard::UpdateRoleObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY_VOID(refuse_control_characters(r.message.name(), "Role name"));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY_VOID(run_transaction(db, "update role", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::Workspace workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    QEL_TRY(auto roles, permissions::load_workspace_roles(tx, *workspace.id));
    records::Role* target = find_role(roles, r.message.role_id());
    if (!target) return Err(not_found("Role does not exist"));
    target->name = r.message.name();
    target->permissions.assign(r.message.permissions().begin(), r.message.permissions().end());
    target->timestamp_updated = clock().unix_seconds();
    QEL_TRY_VOID(permissions::ensure_workspace_keeps_admin(roles));
    return write_back(tx, *target->id, *target, "Failed to update role: ");
  }));
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
