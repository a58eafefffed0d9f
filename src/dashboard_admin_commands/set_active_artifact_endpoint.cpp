#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_set_active_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                                  std::string workspace_id, std::string endpoint_id) {
  qel_dashboard::SetActiveArtifactEndpointObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_endpoint_id(std::move(endpoint_id));
  return run_row<rpc::SetActiveArtifactEndpoint>(
      row_of("set_active_artifact_endpoint"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
