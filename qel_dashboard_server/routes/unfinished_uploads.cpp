#include "qel_dashboard_server/routes/unfinished_uploads.h"

#include <set>
#include <string>

#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/shared_resources.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
using docdb::Value;

namespace {

// A model or an extension names the artifact: it stays for its owner to decide.
Result<bool, RpcStatus> named_elsewhere(docdb::Database& db, const records::Artifact& artifact) {
  const std::string key = records::record_key_notation(artifact.id->key);
  QEL_TRY(auto model, find_model_referencing_artifact(db, artifact.workspace_id, key));
  if (model) return true;
  QEL_TRY(auto extension, select_one<records::Extension>(
                              db, "SELECT * FROM extension WHERE artifact_id = $artifact_id LIMIT 1",
                              {{"artifact_id", Value(*artifact.id)}}, "Failed to query artifact extension references: ",
                              "Failed to take artifact extension references: "));
  return extension.has_value();
}

}  // namespace

Result<ClearedUploads, RpcStatus> clear_unfinished_local_uploads(docdb::Database& db) {
  ClearedUploads cleared;
  auto files = artifacts::local_upload_ids();
  if (!files.ok() && files.error().code == StatusCode::kFailedPrecondition) return cleared;  // no local storage
  QEL_TRY(auto unfinished, select_list<records::Artifact>(db, "SELECT * FROM artifact WHERE is_complete = false", {},
                                                          "Failed to query artifacts: ", "Failed to take artifacts: "));
  std::set<std::string> kept_uploads;
  for (const auto& artifact : unfinished) {
    if (!artifact.id) continue;
    auto endpoint = endpoint_for_artifact(db, artifact);
    const bool local = endpoint.ok() && artifacts::is_local(endpoint->config);
    QEL_TRY(bool named, named_elsewhere(db, artifact));
    if (!local || named) {
      if (artifact.s3_multipart_upload_id) kept_uploads.insert(*artifact.s3_multipart_upload_id);
      continue;
    }
    QEL_TRY_VOID(run_transaction(db, "clear unfinished upload", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
      auto s = statements_ok(tx.query(
          "DELETE workspace_file WHERE artifact_id = $artifact_id AND kind = $kind RETURN NONE",
          {{"artifact_id", Value(*artifact.id)}, {"kind", Value("file")}}));
      if (!s.ok()) return Err(internal_error("Failed to delete workspace file: " + s.error().message));
      if (auto removed = tx.remove(*artifact.id); !removed.ok()) {
        return Err(internal_error("Failed to delete artifact record: " + removed.error().message));
      }
      return {};
    }));
    ++cleared.artifacts;
    // A completion cut off between the object's move and the record's write left the object.
    (void)artifacts::delete_local_object(artifact.object_key);
  }
  QEL_TRY(auto ids, std::move(files));
  for (const auto& id : ids) {
    if (kept_uploads.contains(id)) continue;
    if (artifacts::discard_local_upload(id).ok()) ++cleared.upload_files;
  }
  return cleared;
}

}  // namespace qel::dashboard_server::routes
