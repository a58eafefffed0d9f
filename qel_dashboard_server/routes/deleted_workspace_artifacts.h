// What a deleted workspace leaves on local artifact storage. Its artifact records can no longer be
// reached (every artifact method goes through the workspace), so after `DeleteWorkspace` commits,
// each artifact of the workspace stored through a local endpoint goes, its stored object (or the
// file of its unfinished upload) first and then its record, unless something outside the workspace
// still names it: a model or an extension that an existing workspace lists, or a workspace file of
// another workspace. Artifacts on S3 endpoints stay with their records (the bucket's rules apply).
//
// A process that ends between the workspace's commit and these removals leaves records of a
// workspace that no longer exists; the start finds them through the workspace's endpoints (which
// stay) and removes them the same way, before the server serves.
#pragma once

#include <cstddef>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// The local artifacts of `workspace` (already deleted) removed so; answers how many. A workspace
// that still exists (or whose record cannot be read) keeps everything.
Result<size_t, RpcStatus> remove_deleted_workspace_artifacts(docdb::Database& db, const docdb::RecordId& workspace);

// The same for every workspace that an endpoint names and that no longer exists; nothing to do
// before local storage is recorded (artifacts::init_local_storage_root).
Result<size_t, RpcStatus> remove_artifacts_of_deleted_workspaces(docdb::Database& db);

}  // namespace qel::dashboard_server::routes
