#include "qel_dashboard_server/routes/workspace_file_storage.h"

#include "qel_dashboard_server/artifacts/storage.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"

namespace qel::dashboard_server::routes {

Result<void, RpcStatus> remove_artifact_object(docdb::Database& db, const docdb::Value& artifact) {
  auto decoded = records::decode<records::Artifact>(artifact);
  if (!decoded.ok()) return Err(internal_error("Failed to read artifact record: " + decoded.error().message));
  QEL_TRY(records::ArtifactEndpoint endpoint, endpoint_for_artifact(db, *decoded));
  QEL_TRY_VOID(artifacts::delete_object(endpoint.config, decoded->object_key));
  // An upload that never completed leaves its file behind otherwise.
  if (!decoded->is_complete && decoded->s3_multipart_upload_id) {
    return artifacts::discard_upload(endpoint.config, *decoded->s3_multipart_upload_id);
  }
  return {};
}

}  // namespace qel::dashboard_server::routes
