// The completion of a workspace-file replacement: once UploadChunk (or the replacement method, for
// an empty file) has completed an artifact of resource type "workspace_file_replacement", the
// workspace file named by its metadata "replacement_workspace_file_id" is pointed at it. The file
// must belong to the artifact's workspace. The artifact the file held before is deleted with its
// stored object, unless a model, another file or an extension still refers to it. A repointing
// that would make the workspace's file listings pass their budget (listing_budget.h) is refused:
// the artifact stays complete and the file keeps the content it had.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// `now`: Unix seconds, the file's new update time.
Result<void, RpcStatus> finish_workspace_file_replacement(docdb::Database& db, const records::Artifact& artifact,
                                                          uint64_t now);

}  // namespace qel::dashboard_server::routes
