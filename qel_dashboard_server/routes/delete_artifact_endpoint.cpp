// DeleteArtifactEndpoint: removes an endpoint that is not active and that no artifact names; its
// bucket or folder and the objects in it stay. The checks and the removal run in one transaction:
// an endpoint made active, or named by a new upload, meanwhile is never removed.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::Value;

Answer<pb::StandardReply> DashboardServiceImpl::delete_artifact_endpoint(Request<pb::DeleteArtifactEndpointObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::DeleteArtifactEndpointObj& m = r.message;
  ListingBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "delete artifact endpoint", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, require_endpoint_admin(tx, m.workspace_id(), *user.id));
    QEL_TRY(auto endpoint, get_workspace_endpoint(tx, m.workspace_id(), m.endpoint_id()));
    if (workspace.active_artifact_endpoint_id && endpoint.id && *workspace.active_artifact_endpoint_id == *endpoint.id) {
      return Err(rpc_status(StatusCode::kFailedPrecondition, "Cannot delete the active artifact storage endpoint"));
    }
    QEL_TRY(auto artifacts, select_list<records::Artifact>(
                                tx, "SELECT * FROM artifact WHERE artifact_endpoint_id = $endpoint_id",
                                {{"endpoint_id", Value(*endpoint.id)}}, "Failed to query endpoint artifact references: ",
                                "Failed to take endpoint artifact references: "));
    if (!artifacts.empty()) {
      return Err(rpc_status(StatusCode::kFailedPrecondition, "Cannot delete artifact storage endpoint while " +
                                                                 std::to_string(artifacts.size()) +
                                                                 " artifact(s) reference it"));
    }
    if (auto removed = tx.remove(*endpoint.id); !removed.ok()) {
      return Err(internal_error("Failed to delete artifact endpoint: " + removed.error().message));
    }
    endpoints_budget_not_grown(db, *workspace.id, &note);
    return {};
  }));
  listing_budget_committed(db, note);
  return routes::reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
