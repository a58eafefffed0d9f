// AddRole: a role of the workspace with the name and keys as sent, and no members yet.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// Follows the same course as adding a group, under "manage_roles": name check, workspace,
// permission, create, budget check, and the new id handed out of the transaction for the reply.
// The note filled by the budget check is passed on only once the transaction has succeeded.
Answer<qel_dashboard::ObjectAddedReply> DashboardServiceImpl::add_role(Request<qel_dashboard::AddRoleObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  // Only control characters are refused here; the name is not trimmed, so surrounding spaces are
  // stored as sent.
  QEL_TRY_VOID(refuse_control_characters(r.message.name(), "Role name"));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote note;
  auto created = run_transaction(db, "add role", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    const uint64_t now = clock().unix_seconds();
    records::Role role{.workspace_id = *workspace.id, .timestamp_created = now, .timestamp_updated = now,
                       .name = r.message.name(),
                       .permissions = {r.message.permissions().begin(), r.message.permissions().end()}};
    // The create has to come before the measuring below, because the id it answers is part of the
    // listed entry.
    QEL_TRY(docdb::RecordId id,
            create_record(tx, "role", records::encode(role), "Failed to create role: ", "Role creation returned no role"));
    // Every member sees the workspace's roles; this one has no members yet.
    role.id = id;
    // A reply with this role alone gives the size one more role adds, without building the
    // workspace's full listing.
    qel_dashboard::GetAvailableResourcesReply listed;
    *listed.add_workspaces()->add_roles() = role_to_message(role);
    QEL_TRY_VOID(check_resources_budget(tx, db, {.workspace = *workspace.id, .growth = resources_growth_of(listed), .head = true},
                                        &note));
    return id;
  });
  // A failed transaction ends here, before its note could be passed on as committed.
  if (!created.ok()) return Err(std::move(created).error());
  listing_budget_committed(db, note);
  return reply(object_added("ok", "success", *created));
}

}  // namespace qel::dashboard_server::routes
