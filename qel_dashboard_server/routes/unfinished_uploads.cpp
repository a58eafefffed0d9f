#include "qel_dashboard_server/routes/unfinished_uploads.h"

#include <set>
#include <string>

#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
using docdb::Value;

Result<bool, RpcStatus> clear_unfinished_local_upload(docdb::Database& db, const records::Artifact& artifact) {
  if (!artifact.id) return false;
  auto endpoint = endpoint_for_artifact(db, artifact);
  if (!endpoint.ok() || !artifacts::is_local(endpoint->config)) return false;
  // A model or an extension that names the artifact keeps it for its owner to decide.
  QEL_TRY(auto reference, find_artifact_reference(db, artifact.workspace_id, *artifact.id, /*with_files=*/false));
  if (reference) return false;
  QEL_TRY_VOID(run_transaction(db, "clear unfinished upload", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    QEL_TRY_VOID(run_statement(
        tx, "DELETE workspace_file WHERE artifact_id = $artifact_id AND kind = $kind RETURN NONE",
        {{"artifact_id", Value(*artifact.id)}, {"kind", Value("file")}}, "Failed to delete workspace file: "));
    if (auto removed = tx.remove(*artifact.id); !removed.ok()) {
      return Err(internal_error("Failed to delete artifact record: " + removed.error().message));
    }
    return {};
  }));
  // A completion cut off between the object's move and the record's write left the object; the
  // upload's own file goes here or, failing that, with the other upload files at the start.
  (void)remove_stored_artifact(endpoint->config, artifact);
  return true;
}

Result<ClearedUploads, RpcStatus> clear_unfinished_local_uploads(docdb::Database& db) {
  ClearedUploads cleared;
  auto files = artifacts::local_upload_ids();
  if (!files.ok() && files.error().code == StatusCode::kFailedPrecondition) return cleared;  // no local storage
  QEL_TRY(auto unfinished, select_list<records::Artifact>(db, "SELECT * FROM artifact WHERE is_complete = false", {},
                                                          "Failed to query artifacts: ", "Failed to take artifacts: "));
  std::set<std::string> kept_uploads;
  for (const auto& artifact : unfinished) {
    if (!artifact.id) continue;
    QEL_TRY(bool removed, clear_unfinished_local_upload(db, artifact));
    if (removed) {
      ++cleared.artifacts;
    } else if (artifact.s3_multipart_upload_id) {
      kept_uploads.insert(*artifact.s3_multipart_upload_id);
    }
  }
  QEL_TRY(auto ids, std::move(files));
  for (const auto& id : ids) {
    if (kept_uploads.contains(id)) continue;
    if (artifacts::discard_local_upload(id).ok()) ++cleared.upload_files;
  }
  return cleared;
}

}  // namespace qel::dashboard_server::routes
