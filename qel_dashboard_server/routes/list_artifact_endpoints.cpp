// ListArtifactEndpoints: a workspace's endpoints, oldest first, for its administrators.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::Value;

Answer<pb::ListArtifactEndpointsReply> DashboardServiceImpl::list_artifact_endpoints(
    Request<pb::ListArtifactEndpointsObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  // The query below checks no rights itself, so this has to come first. The workspace it yields is
  // also needed later, for its active endpoint id.
  QEL_TRY(auto workspace, require_endpoint_admin(db, r.message.workspace_id(), *user.id));
  // No limit or paging: the reply's size is held down when endpoints are written, by
  // check_endpoints_budget. endpoints_size measures the same rows through
  // artifact_endpoint_to_object, so a field added to this reply alone would go uncounted there.
  QEL_TRY(auto endpoints,
          select_list<records::ArtifactEndpoint>(
              db, "SELECT * FROM artifact_endpoint WHERE workspace_id = $workspace_id ORDER BY timestamp_created ASC",
              {{"workspace_id", Value(id_in("workspace", r.message.workspace_id()))}},
              "Failed to query artifact endpoints: ", "Failed to take artifact endpoints result: "));
  pb::ListArtifactEndpointsReply reply;
  for (const auto& e : endpoints) *reply.add_endpoints() = artifact_endpoint_to_object(e, workspace.active_artifact_endpoint_id);
  // Qualified because the local `reply` hides the function of that name.
  return routes::reply(std::move(reply));
}

}  // namespace qel::dashboard_server::routes
