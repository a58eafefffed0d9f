// The completion of a workspace-file replacement: once UploadChunk has completed an artifact of
// resource type "workspace_file_replacement", the workspace file named by its metadata
// "replacement_workspace_file_id" is pointed at it and the artifact it held before is deleted.
#pragma once

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// Until the workspace-file replacement methods are built: the shared placeholder status of
// InitWorkspaceFileReplacement (no such artifact can be made before then).
Result<void, RpcStatus> finish_workspace_file_replacement(docdb::Database& db, const records::Artifact& artifact);

}  // namespace qel::dashboard_server::routes
