// DeleteWorkspace: the workspace with its groups and roles, in one transaction. Its files, grants,
// invitations, endpoints, feedback and the resources it listed stay. After the commit, its
// artifacts on local storage that nothing outside it names go with their stored objects
// (routes/deleted_workspace_artifacts.h).
#include <optional>

#include "common/log.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/deleted_workspace_artifacts.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {

Answer<qel_dashboard::StandardReply> DashboardServiceImpl::delete_workspace(
    Request<qel_dashboard::DeleteWorkspaceObj> r) const {
  QEL_TRY(records::User caller, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  ListingBudgetNote not_grown;  // its figures go with it
  std::optional<docdb::RecordId> deleted;
  QEL_TRY_VOID(run_transaction(db, "delete workspace", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(records::WorkspaceHead workspace, find_workspace_head(tx, r.message.workspace_id()));
    QEL_TRY_VOID(permissions::require_workspace_permission(tx, *caller.id, *workspace.id, "manage_workspace"));
    const docdb::Params by_workspace{{"workspace_id", docdb::Value(*workspace.id)}};
    if (auto s = statements_ok(tx.query("DELETE group WHERE workspace_id = $workspace_id RETURN NONE", by_workspace));
        !s.ok()) {
      return Err(internal_error("Failed to delete groups: " + s.error().message));
    }
    if (auto s = statements_ok(tx.query("DELETE role WHERE workspace_id = $workspace_id RETURN NONE", by_workspace));
        !s.ok()) {
      return Err(internal_error("Failed to delete roles: " + s.error().message));
    }
    if (auto d = tx.remove(*workspace.id); !d.ok()) {
      return Err(internal_error("Failed to delete workspace: " + d.error().message));
    }
    deleted = *workspace.id;
    return resources_workspace_deleted(tx, db, *workspace.id, &not_grown);
  }));
  listing_budget_committed(db, not_grown);
  // The deletion has committed: a failure here leaves records that the next start removes.
  if (auto removed = remove_deleted_workspace_artifacts(db, *deleted); !removed.ok()) {
    QEL_WARN("qel_dashboard_server_lib::artifacts", "Artifacts of deleted workspace {} stay until the next start: {}",
             r.message.workspace_id(), removed.error().message);
  }
  return reply(standard_reply("ok", "success"));
}

}  // namespace qel::dashboard_server::routes
