// SetActiveArtifactEndpoint: the endpoint of the workspace that receives new uploads.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;

Answer<pb::StandardReply> DashboardServiceImpl::set_active_artifact_endpoint(
    Request<pb::SetActiveArtifactEndpointObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::SetActiveArtifactEndpointObj& m = r.message;
  // Read, checked and written in one transaction, so no concurrent change of the workspace is lost.
  ListingBudgetNote unchecked, listed;
  QEL_TRY_VOID(run_transaction(db, "set active artifact endpoint", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY(auto workspace, require_endpoint_admin(tx, m.workspace_id(), *user.id));
    QEL_TRY(auto endpoint, get_workspace_endpoint(tx, m.workspace_id(), m.endpoint_id()));
    QEL_TRY_VOID(set_active_endpoint(tx, *workspace.id, endpoint.id, get_unix_time(clock()),
                                     "Failed to set active artifact endpoint: "));
    // Every member's entry of the workspace shows the active endpoint.
    QEL_TRY_VOID(resources_written(
        tx, db,
        {.workspace = *workspace.id, .growth = endpoint.id ? active_endpoint_growth(*endpoint.id) : 0, .head = true},
        &unchecked));
    // In the endpoint listing only the marks move: the endpoint's entry grows by its mark, the one
    // active before loses it.
    const size_t marked = listed_entry_size(artifact_endpoint_to_object(endpoint, endpoint.id));
    const size_t unmarked = listed_entry_size(artifact_endpoint_to_object(endpoint, std::nullopt));
    return check_endpoints_budget(tx, db, *workspace.id, marked > unmarked ? marked - unmarked : 0, &listed);
  }));
  listing_budget_committed(db, unchecked);
  listing_budget_committed(db, listed);
  return routes::reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
