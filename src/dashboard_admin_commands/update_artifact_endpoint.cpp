#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_artifact_endpoint(DashboardClientHolderState& holder, std::string token,
                                              update_artifact_endpoint::UpdateArtifactEndpointPayload payload) {
  qel_dashboard::UpdateArtifactEndpointObj message = endpoint_request(std::move(payload));
  return run_row<rpc::UpdateArtifactEndpoint>(row_of("update_artifact_endpoint"), holder, token, std::move(message),
                                              [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
