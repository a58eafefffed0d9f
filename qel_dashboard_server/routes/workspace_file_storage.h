// The stored objects behind workspace files live on the artifact storage endpoints of their
// workspace, which the artifact storage part of the server owns. It installs the remover at start;
// until then removing an object answers FailedPrecondition "Artifact storage is not available on
// this server".
#pragma once

#include <functional>

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// Removes the stored object of one `artifact` record (given as read), on the endpoint it names.
using ArtifactObjectRemover = std::function<Result<void, RpcStatus>(docdb::Database& db, const docdb::Value& artifact)>;

void set_artifact_object_remover(ArtifactObjectRemover remover);
Result<void, RpcStatus> remove_artifact_object(docdb::Database& db, const docdb::Value& artifact);

}  // namespace qel::dashboard_server::routes
