#include "qel_dashboard_server/routes/deleted_workspace_artifacts.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
using docdb::RecordId;
using docdb::Value;

namespace {

constexpr const char* kTarget = "qel_dashboard_server_lib::artifacts";

// True only when the store says the workspace is gone: a record it cannot read counts as there.
bool workspace_gone(docdb::Database& db, const RecordId& workspace) {
  auto row = select_one<records::IdRow>(db, "SELECT id FROM workspace WHERE id = $workspace_id",
                                        {{"workspace_id", Value(workspace)}}, "", "");
  return row.ok() && !row->has_value();
}

// Whether anything outside the deleted workspace still names the artifact: a model any workspace
// lists, a file of another workspace, an extension a workspace lists.
Result<bool, RpcStatus> named_from_outside(docdb::Database& db, const RecordId& workspace, const RecordId& artifact) {
  QEL_TRY(auto reference, find_artifact_reference(db, std::nullopt, artifact, /*with_files=*/true,
                                                  {.files_outside = workspace, .listed_extensions_only = true}));
  return reference.has_value();
}

// The artifacts of the deleted `workspace` stored through its local endpoints among `endpoints`
// removed so; answers how many.
Result<size_t, RpcStatus> remove_local_artifacts(docdb::Database& db, const RecordId& workspace,
                                                 const std::vector<records::ArtifactEndpoint>& endpoints) {
  const std::string workspace_key = records::record_key_text(workspace);
  size_t removed = 0;
  for (const auto& endpoint : endpoints) {
    if (!endpoint.id || !artifacts::is_local(endpoint.config)) continue;
    QEL_TRY(auto stored, select_list<records::Artifact>(
                             db, "SELECT * FROM artifact WHERE artifact_endpoint_id = $endpoint_id AND workspace_id = $workspace",
                             {{"endpoint_id", Value(*endpoint.id)}, {"workspace", Value(workspace.key)}},
                             "Failed to query artifacts: ", "Failed to take artifacts: "));
    for (const auto& artifact : stored) {
      if (!artifact.id) continue;
      QEL_TRY(bool kept, named_from_outside(db, workspace, *artifact.id));
      if (kept) continue;
      // No chunk of the upload lands, or completes it, while it goes.
      UploadLock upload(artifact.upload_id);
      // What the storage holds goes first: a failure keeps the record, which the next start finds.
      if (auto gone = remove_stored_artifact(endpoint.config, artifact, /*refused_key_is_gone=*/true); !gone.ok()) {
        QEL_WARN(kTarget, "The stored object of artifact {} of deleted workspace {} was not removed: {}",
                 records::record_key_text(*artifact.id), workspace_key, gone.error().message);
        continue;
      }
      QEL_TRY_VOID(run_transaction(db, "remove deleted workspace artifact", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
        QEL_TRY(bool named_now, named_from_outside(tx, workspace, *artifact.id));
        if (named_now) return {};
        if (auto r = tx.remove(*artifact.id); !r.ok()) {
          return Err(internal_error("Failed to delete artifact record: " + r.error().message));
        }
        return {};
      }));
      ++removed;
    }
  }
  return removed;
}

}  // namespace

Result<size_t, RpcStatus> remove_deleted_workspace_artifacts(docdb::Database& db, const RecordId& workspace) {
  if (!workspace_gone(db, workspace)) return size_t{0};
  QEL_TRY(auto endpoints, select_list<records::ArtifactEndpoint>(
                              db, "SELECT * FROM artifact_endpoint WHERE workspace_id = $workspace_id",
                              {{"workspace_id", Value(workspace)}}, "Failed to query artifact endpoints: ",
                              "Failed to take artifact endpoints: "));
  return remove_local_artifacts(db, workspace, endpoints);
}

Result<size_t, RpcStatus> remove_artifacts_of_deleted_workspaces(docdb::Database& db) {
  QEL_TRY(auto endpoints, select_list<records::ArtifactEndpoint>(db, "SELECT * FROM artifact_endpoint", {},
                                                                 "Failed to query artifact endpoints: ",
                                                                 "Failed to take artifact endpoints: "));
  // The local endpoints by the workspace they were made in.
  std::map<std::string, std::pair<RecordId, std::vector<records::ArtifactEndpoint>>> by_workspace;
  for (auto& endpoint : endpoints) {
    if (!artifacts::is_local(endpoint.config)) continue;
    auto& entry = by_workspace[endpoint.workspace_id.to_string()];
    entry.first = endpoint.workspace_id;
    entry.second.push_back(std::move(endpoint));
  }
  size_t removed = 0;
  for (const auto& [name, entry] : by_workspace) {
    if (!workspace_gone(db, entry.first)) continue;
    QEL_TRY(size_t n, remove_local_artifacts(db, entry.first, entry.second));
    removed += n;
  }
  return removed;
}

}  // namespace qel::dashboard_server::routes
