/*
 * Asks the dashboard to delete one artifact of a workspace and builds the answer from its reply.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_delete_artifact(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                     std::string artifact_id) {
  qel_dashboard::DeleteArtifactObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_artifact_id(std::move(artifact_id));
  // The reply goes to ok_object, so the answer can carry its content, unlike the handlers that
  // return plain_ok.
  return run_row<rpc::DeleteArtifact>(
      row_of("delete_artifact"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
