// RemoveUserFromGroup: takes a user out of a group, with the group permissions they held there.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/lists.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

// Resolves the workspace, checks the caller's right, then removes the user from the member list
// and from the group's permission entries, all in one transaction so that neither removal stands
// alone. The caller's right comes from the workspace roles or from the group's own entries. The
// listing note is passed on only after the commit.
Answer<qel_dashboard::StandardReply> DashboardServiceImpl::remove_user_from_group(
    Request<qel_dashboard::RemoveUserFromGroupObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const docdb::RecordId group_id = id_in("group", r.message.group_id());
  const docdb::RecordId user_id = user_id_in(r.message.user_id());
  ListingBudgetNote not_grown;  // lengthens no listing: the figures stay upper bounds
  QEL_TRY_VOID(run_transaction(db, "remove user from group", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    // Either manage_group_members in the workspace or the invite_users key in the caller's own
    // entry of this group is enough. The returned group also proves that it belongs to this
    // workspace.
    QEL_TRY(records::GroupHead group,
            permissions::require_group_permission(tx, *caller.id, *workspace.id, group_id, "manage_group_members",
                                                  permissions::kInviteUsers));
    QEL_TRY_VOID(list_remove(tx, group_id, "members", docdb::Value(user_id), "Failed to update group: "));
    // Needed besides the list removal: require_group_permission grants by these entries, so one
    // left behind would keep giving the user rights in the group.
    QEL_TRY_VOID(
        remove_group_member_permissions(tx, group.workspace_id, group_id, user_id, "Failed to update group: "));
    // The member's place no longer holds the group.
    return resources_written(tx, db, {.workspace = group.workspace_id, .readers = {user_id}}, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
