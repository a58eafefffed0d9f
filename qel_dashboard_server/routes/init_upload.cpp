// InitUpload: opens the upload of an artifact on the workspace's active endpoint and creates its
// record ("pending"). A file of no bytes is complete at once: clients send it no chunk.
#include "common/unicode.h"
#include "common/utc_time.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_ids.h"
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

Answer<pb::InitUploadReply> DashboardServiceImpl::init_upload(Request<pb::InitUploadObj> r) const {
  QEL_TRY(records::User user, authenticate(r.metadata, clock()));
  QEL_TRY(docdb::Database db, database::get_database());
  const pb::InitUploadObj& m = r.message;
  QEL_TRY(auto workspace, find_workspace_head(db, m.workspace_id()));
  QEL_TRY_VOID(permissions::require_workspace_permission(db, *user.id, *workspace.id, kManageModels));
  std::optional<std::string> resource_type;
  if (m.has_resource_type()) {
    std::string trimmed(unicode::trim(m.resource_type()));
    if (!trimmed.empty()) resource_type = std::move(trimmed);
  }
  // Only the workspace-file replacement method makes such artifacts: its completion repoints a
  // workspace file, which this method's caller need not be allowed to touch.
  if (resource_type == kWorkspaceFileReplacement) {
    return Err(invalid_argument("Resource type workspace_file_replacement is reserved for workspace file replacements"));
  }
  QEL_TRY_VOID(check_storable_integers({{"file_size", m.file_size()}}));
  QEL_TRY_VOID(check_upload_size(m.file_size()));
  // The name comes back in download links and listings, as a workspace file's name does.
  if (has_control_character(m.filename())) {
    return Err(invalid_argument("File and folder names cannot contain control characters"));
  }

  const std::string upload_id = artifacts::new_uuid_v4();
  const std::string user_key = records::record_key_notation(user.id->key);
  QEL_TRY(auto endpoint, active_endpoint_for_workspace(db, m.workspace_id()));
  if (!endpoint.id) return Err(internal_error("Active artifact endpoint is missing an id"));
  std::optional<std::string> group_id;
  if (m.has_group_id()) group_id = m.group_id();
  const std::string object_key =
      artifacts::build_object_key(endpoint.config, m.workspace_id(), group_id, user_key, upload_id, m.filename());
  // The group id is free text that becomes part of the key (so does a key prefix stored before
  // such prefixes were refused): a NUL in it would make the key reach another object.
  if (group_id) QEL_TRY_VOID(refuse_control_characters(*group_id, "group_id"));
  QEL_TRY_VOID(refuse_control_characters(object_key, "Artifact object key"));
  std::optional<std::string> content_type;
  if (m.has_content_type()) content_type = m.content_type();
  records::Artifact artifact{.upload_id = upload_id,
                             .filename = m.filename(),
                             .object_key = object_key,
                             .public_url = artifacts::object_public_url(endpoint.config, object_key),
                             .content_type = content_type,
                             .file_size = m.file_size(),
                             .uploaded_size = 0,
                             .workspace_id = m.workspace_id(),
                             .group_id = group_id,
                             .user_id = user_key,
                             .status = "pending",
                             .is_complete = false,
                             .created_at = utc::now_rfc3339(),
                             .s3_multipart_upload_id = std::nullopt,
                             .artifact_endpoint_id = *endpoint.id,
                             .resource_type = resource_type,
                             .metadata = {m.metadata().begin(), m.metadata().end()}};
  // Refused before anything is stored when the workspace's artifact listing would pass its budget.
  QEL_TRY_VOID(check_new_artifact_budget(db, artifact, endpoint.name));
  QEL_TRY(std::string storage_upload, artifacts::create_multipart_upload(endpoint.config, object_key, content_type));
  artifact.s3_multipart_upload_id = storage_upload;
  // From here on a failure leaves nothing stored: no record, and what the storage holds goes.
  if (m.file_size() == 0) {
    if (auto done = artifacts::complete_empty_upload(endpoint.config, object_key, storage_upload); !done.ok()) {
      (void)remove_stored_upload(endpoint.config, artifact);
      return Err(std::move(done).error());
    }
    artifact.status = "complete";
    artifact.is_complete = true;
  }
  ListingBudgetNote listed;
  auto recorded = run_transaction(db, "init upload", [&](docdb::Database& tx) -> Result<docdb::RecordId, RpcStatus> {
            // Checked again where the record is written: the workspace deleted, a right taken
            // away, or the endpoint deleted or moved, since the first look holds.
            QEL_TRY_VOID(find_workspace_head(tx, m.workspace_id()));
            QEL_TRY_VOID(permissions::require_workspace_permission(tx, *user.id, *workspace.id, kManageModels));
            QEL_TRY_VOID(require_endpoint_unchanged(tx, endpoint));
            QEL_TRY(docdb::RecordId created, create_record(tx, "artifact", records::encode(artifact),
                                                           "Failed to create artifact record: ",
                                                           "Artifact record was not created"));
            QEL_TRY_VOID(check_artifacts_budget(tx, db, m.workspace_id(), new_artifact_growth(artifact, endpoint.name),
                                                &listed));
            return created;
          });
  if (recorded.ok()) listing_budget_committed(db, listed);
  if (!recorded.ok()) {
    (void)remove_stored_upload(endpoint.config, artifact);
    return Err(std::move(recorded).error());
  }
  const docdb::RecordId& id = *recorded;
  pb::InitUploadReply reply;
  reply.set_upload_id(upload_id);
  reply.set_result("ok");
  reply.set_status("upload initialized");
  reply.set_artifact_id(records::record_key_notation(id.key));
  reply.set_object_key(object_key);
  return routes::reply(std::move(reply));
}

}  // namespace qel::dashboard_server::routes
