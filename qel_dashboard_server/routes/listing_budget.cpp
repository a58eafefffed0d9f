#include "qel_dashboard_server/routes/listing_budget.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/available_resources.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_routes.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
namespace sc = objects::server_config;
using docdb::RecordId;
using docdb::Value;

namespace {

// Longer than any key the store gives a new record.
constexpr size_t kLongestArtifactKey = 64;

std::string over_budget(const std::string& what, size_t size) {
  return what + " would take " + std::to_string(size) + " bytes, more than the listing budget of " +
         std::to_string(kListingBudget) + " bytes";
}

// Everyone whose GetAvailableResources lists the workspace's contents: its members and its
// groups' members, each once, in the order first seen.
Result<std::vector<RecordId>, RpcStatus> workspace_readers(docdb::Database& db, const RecordId& workspace_id) {
  QEL_TRY(auto workspace, select_one<records::Workspace>(db, "SELECT * FROM workspace WHERE id = $workspace_id",
                                                         {{"workspace_id", Value(workspace_id)}},
                                                         "Failed to query workspace: ",
                                                         "Failed to take workspace result: "));
  std::vector<RecordId> out;
  std::set<std::string> seen;
  auto add = [&](const RecordId& id) {
    if (seen.insert(records::record_key_text(id)).second) out.push_back(id);
  };
  if (workspace) {
    for (const auto& id : workspace->members) add(id);
  }
  QEL_TRY(auto groups, load_workspace_groups(db, workspace_id));
  for (const auto& g : groups) {
    for (const auto& id : g.members) add(id);
  }
  return out;
}

// The size of the reader's GetAvailableResources as `db` sees it; none for an account that is gone.
Result<std::optional<size_t>, RpcStatus> resources_size(docdb::Database& db, const RecordId& reader,
                                                        const sc::ServerConfig& config) {
  QEL_TRY(auto user, select_one<records::IdRow>(db, "SELECT id FROM user WHERE id = $user_id",
                                               {{"user_id", Value(reader)}}, "Failed to query user: ",
                                               "Failed to take user result: "));
  if (!user || !user->id) return std::optional<size_t>{};
  QEL_TRY(auto reply, get_available_resources(db, reader, config));
  return std::optional<size_t>(reply.ByteSizeLong());
}

Result<std::string, RpcStatus> username_of(docdb::Database& db, const RecordId& id) {
  QEL_TRY(auto user, select_one<records::User>(db, "SELECT * FROM user WHERE id = $user_id", {{"user_id", Value(id)}},
                                               "Failed to query user: ", "Failed to take user result: "));
  return user ? user->username : records::record_key_text(id);
}

}  // namespace

Result<void, RpcStatus> check_resources_budget(docdb::Database& tx, docdb::Database& committed,
                                               const RecordId& workspace_id, const std::optional<RecordId>& also) {
  QEL_TRY(auto config, sc::server_config());
  QEL_TRY(auto readers, workspace_readers(tx, workspace_id));
  if (also && std::find(readers.begin(), readers.end(), *also) == readers.end()) readers.push_back(*also);
  for (const auto& reader : readers) {
    QEL_TRY(auto after, resources_size(tx, reader, *config));
    if (!after || *after <= kListingBudget) continue;
    // Stored before the budget held: a write that does not make it larger still goes through.
    QEL_TRY(auto before, resources_size(committed, reader, *config));
    if (before && *after <= *before) continue;
    QEL_TRY(std::string name, username_of(tx, reader));
    return Err(invalid_argument(over_budget("The resources listed to " + name, *after)));
  }
  return {};
}

Result<pb::ListArtifactsReply, RpcStatus> workspace_artifacts_listing(docdb::Database& db,
                                                                      const std::string& workspace_key) {
  QEL_TRY(auto artifacts, select_list<records::Artifact>(
                              db, "SELECT * FROM artifact WHERE workspace_id = $workspace_id ORDER BY created_at DESC",
                              {{"workspace_id", Value(workspace_key)}}, "Failed to query artifacts: ",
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
  return reply;
}

Result<void, RpcStatus> check_artifacts_budget(docdb::Database& db, const std::string& workspace_key,
                                               const pb::ArtifactObject* adding) {
  QEL_TRY(auto listing, workspace_artifacts_listing(db, workspace_key));
  if (adding) *listing.add_artifacts() = *adding;
  const size_t size = listing.ByteSizeLong() + kArtifactGrowth * static_cast<size_t>(listing.artifacts_size());
  if (size > kListingBudget) {
    return Err(invalid_argument(over_budget("The artifact listing of this workspace", size)));
  }
  return {};
}

namespace {

// ListArtifactEndpoints' reply for the workspace, as `db` sees it.
Result<size_t, RpcStatus> endpoints_size(docdb::Database& db, const RecordId& workspace_id) {
  QEL_TRY(auto workspace, select_one<records::Workspace>(db, "SELECT * FROM workspace WHERE id = $workspace_id",
                                                         {{"workspace_id", Value(workspace_id)}},
                                                         "Failed to query workspace: ",
                                                         "Failed to take workspace result: "));
  QEL_TRY(auto endpoints, select_list<records::ArtifactEndpoint>(
                              db, "SELECT * FROM artifact_endpoint WHERE workspace_id = $workspace_id",
                              {{"workspace_id", Value(workspace_id)}}, "Failed to query artifact endpoints: ",
                              "Failed to take artifact endpoints result: "));
  pb::ListArtifactEndpointsReply reply;
  const std::optional<RecordId> active = workspace ? workspace->active_artifact_endpoint_id : std::nullopt;
  for (const auto& e : endpoints) *reply.add_endpoints() = artifact_endpoint_to_object(e, active);
  return reply.ByteSizeLong();
}

}  // namespace

Result<void, RpcStatus> check_endpoints_budget(docdb::Database& tx, docdb::Database& committed,
                                               const RecordId& workspace_id) {
  QEL_TRY(size_t after, endpoints_size(tx, workspace_id));
  if (after <= kListingBudget) return {};
  QEL_TRY(size_t before, endpoints_size(committed, workspace_id));
  if (after <= before) return {};
  return Err(invalid_argument(over_budget("The endpoint listing of this workspace", after)));
}

Result<void, RpcStatus> check_files_budget(docdb::Database& tx, docdb::Database& committed,
                                           const RecordId& workspace_id, const records::WorkspaceFile* replaced) {
  QEL_TRY(size_t after, files_listing_bound(tx, workspace_id, replaced));
  if (after <= kListingBudget) return {};
  QEL_TRY(size_t before, files_listing_bound(committed, workspace_id));
  if (after <= before) return {};
  return Err(invalid_argument(over_budget("The file listing of this workspace", after)));
}

Result<void, RpcStatus> check_new_artifact_budget(docdb::Database& db, const records::Artifact& artifact,
                                                  const std::string& endpoint_name) {
  pb::ArtifactObject listed = artifact_to_object(artifact, endpoint_name);
  if (listed.id().empty()) listed.set_id(std::string(kLongestArtifactKey, 'x'));
  return check_artifacts_budget(db, artifact.workspace_id, &listed);
}

}  // namespace qel::dashboard_server::routes
