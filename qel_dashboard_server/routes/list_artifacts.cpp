// ListArtifacts: every artifact of a workspace, newest first, each with its endpoint's name.
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;

Answer<pb::ListArtifactsReply> DashboardServiceImpl::list_artifacts(Request<pb::ListArtifactsObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  // workspace_artifacts_listing checks no permission, so a caller without kManageModels has to be
  // turned away here.
  QEL_TRY_VOID(permissions::require_workspace_permission_by_id(db, *user.id, r.message.workspace_id(), kManageModels));
  // artifacts_size measures this same listing for the budget, so what is counted is what is sent.
  // An artifact whose endpoint is not found is still listed, with an empty endpoint name.
  QEL_TRY(auto reply, workspace_artifacts_listing(db, r.message.workspace_id()));
  return routes::reply(std::move(reply));
}

}  // namespace qel::dashboard_server::routes
