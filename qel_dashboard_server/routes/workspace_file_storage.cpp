#include "qel_dashboard_server/routes/workspace_file_storage.h"

#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/routes/artifact_access.h"
#include "qel_dashboard_server/routes/artifact_endpoint_access.h"

namespace qel::dashboard_server::routes {

Result<void, RpcStatus> remove_artifact_object(docdb::Database& db, const docdb::Value& artifact) {
  auto decoded = records::decode<records::Artifact>(artifact);
  if (!decoded.ok()) return Err(internal_error("Failed to read artifact record: " + decoded.error().message));
  QEL_TRY(records::ArtifactEndpoint endpoint, endpoint_for_artifact(db, *decoded));
  // A key that local storage refuses by its rules addresses no file: nothing was stored under it.
  return remove_stored_artifact(endpoint.config, *decoded, /*refused_key_is_gone=*/true);
}

}  // namespace qel::dashboard_server::routes
