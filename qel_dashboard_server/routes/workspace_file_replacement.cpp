#include "qel_dashboard_server/routes/workspace_file_replacement.h"

#include "common/log.h"
#include "common/unicode.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/workspace_files_common.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
using docdb::RecordId;
using docdb::Value;

namespace {

template <class T>
Result<std::optional<T>, RpcStatus> read_record(docdb::Database& db, const RecordId& id, std::string_view failed) {
  auto read = db.select(id);
  if (!read.ok()) return Err(internal_error(std::string(failed) + read.error().message));
  if (read->is_none()) return std::optional<T>();
  auto decoded = records::decode<T>(std::move(read).value());
  if (!decoded.ok()) return Err(internal_error(std::string(failed) + decoded.error().message));
  return std::optional<T>(std::move(decoded).value());
}

}  // namespace

Result<void, RpcStatus> finish_workspace_file_replacement(docdb::Database& db, const records::Artifact& artifact,
                                                          uint64_t now) {
  auto named = artifact.metadata.find("replacement_workspace_file_id");
  if (named == artifact.metadata.end() || unicode::trim(named->second).empty()) {
    return Err(rpc_status(StatusCode::kFailedPrecondition, "Replacement upload is missing workspace file id"));
  }
  const RecordId file_id = id_in("workspace_file", named->second);

  // The file is read in the transaction that writes it back: read before it, a rename or another
  // replacement committed in between would be undone, and the content that replacement put in
  // place would be left with nothing referring to it. The old artifact goes only when nothing
  // refers to it any more; the check, the removal and the read of the endpoint that holds its
  // object run in the same transaction. These reads take the writer's connection, which the
  // caller's own commit just before left current: a reader would first drop its cached pages and
  // memory map of the store, which costs more the larger the store is.
  std::optional<records::Artifact> removed;
  std::optional<Result<records::ArtifactEndpoint, RpcStatus>> removed_endpoint;
  FilesBudgetNote note;
  QEL_TRY_VOID(run_transaction(db, "workspace file replacement", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    removed.reset();
    removed_endpoint.reset();
    QEL_TRY(auto file, read_record<records::WorkspaceFile>(tx, file_id, "Failed to query replacement workspace file: "));
    if (!file) return Err(not_found("Replacement workspace file no longer exists"));
    if (file->workspace_id != id_in("workspace", artifact.workspace_id)) {
      return Err(rpc_status(StatusCode::kFailedPrecondition, "Replacement workspace file belongs to another workspace"));
    }
    const records::WorkspaceFile was = *file;
    const std::optional<RecordId> old_id = file->artifact_id;
    file->artifact_id = artifact.id;
    file->content_type = artifact.content_type;
    file->file_size = artifact.file_size;
    file->timestamp_updated = now;
    QEL_TRY_VOID(write_back(tx, file_id, *file, "Failed to update replacement workspace file: "));
    QEL_TRY(size_t growth, files_listing_growth_of_change(tx, was, *file));
    QEL_TRY_VOID(check_files_budget(tx, db, file->workspace_id, growth, &note));
    if (!old_id || (artifact.id && *old_id == *artifact.id)) return {};
    QEL_TRY(auto old, read_record<records::Artifact>(tx, *old_id, "Failed to query old replacement artifact: "));
    if (!old) return {};
    if (!old->id) old->id = *old_id;
    QEL_TRY(auto reference, find_artifact_reference(tx, old->workspace_id, *old->id, /*with_files=*/true));
    if (reference) return {};
    if (auto gone = tx.remove(*old_id); !gone.ok()) {
      return Err(internal_error("Failed to delete old replacement artifact: " + gone.error().message));
    }
    // A failure to find the endpoint does not hold the replacement back: it is the answer once the
    // replacement has committed, as the stored object then cannot be reached.
    removed_endpoint = endpoint_for_artifact(tx, *old);
    removed = std::move(old);
    return {};
  }));
  files_budget_committed(db, note);
  if (!removed) return {};
  QEL_TRY(auto endpoint, std::move(*removed_endpoint));
  return artifacts::delete_object(endpoint.config, removed->object_key);
}

}  // namespace qel::dashboard_server::routes
