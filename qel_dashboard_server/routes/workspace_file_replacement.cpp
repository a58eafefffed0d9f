#include "qel_dashboard_server/routes/workspace_file_replacement.h"

#include "qel_dashboard_server/routes/service.h"

namespace qel::dashboard_server::routes {

Result<void, RpcStatus> finish_workspace_file_replacement(docdb::Database&, const records::Artifact&) {
  return Err(not_available_yet("InitWorkspaceFileReplacement"));
}

}  // namespace qel::dashboard_server::routes
