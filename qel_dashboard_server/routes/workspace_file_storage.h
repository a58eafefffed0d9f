// The stored objects behind workspace files live on the artifact storage endpoints of their
// workspace; removing one goes through the artifact storage layer on the endpoint the artifact
// record names.
#pragma once

#include "common/result.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

// Removes the stored object of one `artifact` record (given as read), on the endpoint it names.
Result<void, RpcStatus> remove_artifact_object(docdb::Database& db, const docdb::Value& artifact);

}  // namespace qel::dashboard_server::routes
