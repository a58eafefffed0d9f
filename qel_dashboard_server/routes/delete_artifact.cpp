// DeleteArtifact: removes an artifact that no model of its workspace, no workspace file and no
// extension refers to. The stored object goes first: when its deletion fails, the call answers that
// failure and the record stays, so that deleting again retries it. The record then goes in a
// transaction that checks the caller's right and the references again, so that a reference made
// meanwhile keeps the record. Chunks of the artifact's upload wait while it is deleted.
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/routes/account_routes.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"
#include "qel_dashboard_server/routes/listing_budget.h"
#include "qel_dashboard_server/routes/permissions.h"
#include "qel_dashboard_server/routes/resource_routes.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/routes/workspace_routes.h"
#include "qel_dashboard_server/utils/transaction.h"

namespace qel::dashboard_server::routes {
namespace pb = ::qel_dashboard;
using docdb::Value;

namespace {

// The references that keep the artifact: a model of the workspace, a workspace file of any
// workspace, an extension (FailedPrecondition naming the first found).
Result<void, RpcStatus> require_unreferenced(docdb::Database& db, const pb::DeleteArtifactObj& m) {
  QEL_TRY(auto reference, find_artifact_reference(db, m.workspace_id(), id_in("artifact", m.artifact_id()), true));
  if (reference) {
    return Err(rpc_status(StatusCode::kFailedPrecondition,
                          "Artifact is still referenced by " + std::string(reference->kind) + " " + reference->name));
  }
  return {};
}

}  // namespace

Answer<pb::StandardReply> DashboardServiceImpl::delete_artifact(Request<pb::DeleteArtifactObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::DeleteArtifactObj& m = r.message;
  QEL_TRY_VOID(permissions::require_workspace_permission_by_id(db, *user.id, m.workspace_id(), kManageModels));
  QEL_TRY(records::Artifact artifact, get_artifact(db, m.artifact_id()));
  if (artifact.workspace_id != m.workspace_id()) return Err(not_found("Artifact does not exist in workspace"));
  QEL_TRY_VOID(require_unreferenced(db, m));
  QEL_TRY(auto endpoint, endpoint_for_artifact(db, artifact));
  // No chunk of the upload lands, or completes it, between the object's deletion and the record's.
  UploadLock upload(artifact.upload_id);

  // A key that local storage refuses by its rules can address no file, so no object was ever stored
  // under it: there is nothing to delete, and the record goes. So does the file of an upload that
  // never completed (killed, refused by the disk, abandoned).
  QEL_TRY_VOID(remove_stored_artifact(endpoint.config, artifact, /*refused_key_is_gone=*/true));
  ListingBudgetNote not_grown;  // the artifact listing only shortens: its figure stays an upper bound
  QEL_TRY_VOID(run_transaction(db, "delete artifact", [&](docdb::Database& tx) -> Result<void, RpcStatus> {
    artifacts_budget_not_grown(db, m.workspace_id(), &not_grown);
    QEL_TRY_VOID(permissions::require_workspace_permission_by_id(tx, *user.id, m.workspace_id(), kManageModels));
    QEL_TRY_VOID(get_artifact(tx, m.artifact_id()));
    QEL_TRY_VOID(require_unreferenced(tx, m));
    if (auto removed = tx.remove(*artifact.id); !removed.ok()) {
      return Err(internal_error("Failed to delete artifact record: " + removed.error().message));
    }
    return {};
  }));
  listing_budget_committed(db, not_grown);
  return routes::reply(ok_success());
}

}  // namespace qel::dashboard_server::routes
