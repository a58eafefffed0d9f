// ListArtifacts: every artifact of a workspace, newest first, each with its endpoint's name.
#include <map>

#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::Value;

Answer<pb::ListArtifactsReply> DashboardServiceImpl::list_artifacts(Request<pb::ListArtifactsObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  QEL_TRY_VOID(permissions::require_workspace_permission_by_id(db, *user.id, r.message.workspace_id(), kManageModels));
  QEL_TRY(auto artifacts, select_list<records::Artifact>(
                              db, "SELECT * FROM artifact WHERE workspace_id = $workspace_id ORDER BY created_at DESC",
                              {{"workspace_id", Value(r.message.workspace_id())}}, "Failed to query artifacts: ",
                              "Failed to take artifacts result: "));
  std::map<std::string, std::string> names;
  if (!artifacts.empty()) {
    docdb::Array ids;
    for (const auto& a : artifacts) ids.push_back(Value(a.artifact_endpoint_id));
    QEL_TRY(auto endpoints, select_list<records::ArtifactEndpoint>(
                                db, "SELECT * FROM artifact_endpoint WHERE id IN $endpoint_ids",
                                {{"endpoint_ids", Value(std::move(ids))}}, "Failed to query artifact endpoints: ",
                                "Failed to take artifact endpoints result: "));
    for (const auto& e : endpoints) {
      if (e.id) names.emplace(records::record_key_text(*e.id), e.name);
    }
  }
  pb::ListArtifactsReply reply;
  for (const auto& a : artifacts) {
    auto it = names.find(records::record_key_text(a.artifact_endpoint_id));
    *reply.add_artifacts() = artifact_to_object(a, it == names.end() ? "" : it->second);
  }
  return routes::reply(std::move(reply));
}

}  // namespace qel::dashboard_server::routes
