// AssignRoleToUser: gives a member of the workspace one of its roles.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// The ids are taken from the request first; the checks, the append and the budget check then run
// in one transaction closure, and an error from a step inside it ends the call before the commit
// note is used.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::assign_role_to_user(
    Request<qel_dashboard::AssignRoleToUserObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId role_id = id_in("role", r.message.role_id());
  const docdb::RecordId user_id = user_id_in(r.message.user_id());
  // Declared outside the closure because it outlives the transaction: check_resources_budget
  // receives it inside, and listing_budget_committed reads it after the commit.
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "assign role to user", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace,
            permissions::get_workspace(tx, id_in("workspace", r.message.workspace_id())));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_roles"));
    const docdb::Value user(user_id);
    // Membership is tested before the role is read, so a user outside the workspace gets this
    // error even when the role does not exist.
    QEL_TRY(bool member, list_holds(tx, *workspace.id, "members", user, "Failed to query workspace: "));
    if (!member) return Err(invalid_argument("User is not a workspace member"));
    QEL_TRY(auto role, select_head<records::RoleHead>(tx, role_id, "Failed to query role: ", "Failed to query role: "));
    if (!role) return Err(not_found("Role does not exist"));
    // The permission was checked against the workspace named in the request, while the role id
    // arrives separately. Without this comparison, managing one workspace would be enough to
    // change a role of another.
    if (!(role->workspace_id == *workspace.id)) return Err(invalid_argument("Role is not part of this workspace"));
    QEL_TRY(bool assigned, list_holds(tx, role_id, "members", user, "Failed to query role: "));
    // Assigning twice succeeds without a write: the list gets no duplicate, the role keeps its
    // update time and the budget check is skipped.
    if (assigned) return {};
    QEL_TRY_VOID(list_append(tx, role_id, "members", user, "Failed to update role: "));
    QEL_TRY_VOID(touch_record(tx, role_id, clock().unix_seconds(), "Failed to update role: "));
    // Every member sees the role with one member more; the account also sees its keys, and its
    // place in the workspace is read anew.
    qel_dashboard::GetAvailableResourcesReply listed;
    auto* entry = listed.add_workspaces();
    // The role's entry as far as it changes: its id, name and keys with the one new member.
    *entry->add_roles() = role_to_message(records::Role{
        .id = role->id, .workspace_id = role->workspace_id, .name = role->name, .permissions = role->permissions,
        .members = {user_id}});
    // The keys count twice, since they stand in the role's entry and again among the user's own: a
    // role with three keys adds six strings.
    for (const auto& key : role->permissions) entry->add_current_user_permissions(key);
    return check_resources_budget(tx, db,
                                  {.workspace = role->workspace_id, .growth = resources_growth_of(listed), .head = true,
                                   .readers = {user_id}},
                                  &note);
  }));
  // Reached after run_transaction has succeeded, so a failed assignment reports nothing here.
  listing_budget_committed(db, note);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
