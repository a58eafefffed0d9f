// AddUserToGroup: a member of the workspace joins one of its groups, added by a holder of
// manage_group_members or by a group member the group lets invite.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::add_user_to_group(
    Request<qel_dashboard::AddUserToGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId group_id = id_in("group", r.message.group_id());
  const docdb::RecordId user_id = user_id_in(r.message.user_id());
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "add user to group", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY(records::GroupHead group,
            permissions::require_group_permission(tx, *caller.id, *workspace.id, group_id, "manage_group_members",
                                                  permissions::kInviteUsers));
    // A group's grants reach only the workspace's own members.
    const docdb::Value user(user_id);
    QEL_TRY(bool member, list_holds(tx, *workspace.id, "members", user, "Failed to query workspace: "));
    if (!member) return Err(invalid_argument("User is not a workspace member"));
    QEL_TRY(bool in_group, list_holds(tx, group_id, "members", user, "Failed to query group: "));
    if (in_group) return {};
    QEL_TRY_VOID(list_append(tx, group_id, "members", user, "Failed to update group: "));
    // The others see the account among the group's members; the account sees the group, which
    // the workspace's administrator's listing holds.
    QEL_TRY(size_t growth, member_growth(tx, user_id, {.workspace = false, .groups = 1}));
    return check_resources_budget(
        tx, db, {.workspace = group.workspace_id, .growth = growth, .groups = {group_id}, .readers = {user_id}}, &note);
  }));
  listing_budget_committed(db, note);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
