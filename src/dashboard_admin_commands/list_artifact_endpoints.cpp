#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_admin_commands/list_artifact_endpoints.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_list_artifact_endpoints(DashboardClientHolderState& holder, std::string token,
                                             std::string workspace_id) {
  qel_dashboard::ListArtifactEndpointsObj message;
  message.set_workspace_id(std::move(workspace_id));
  return run_row<rpc::ListArtifactEndpoints>(
      row_of("list_artifact_endpoints"), holder, token, std::move(message),
      [](qel_dashboard::ListArtifactEndpointsReply reply) -> CommandResult {
        return Json{{"endpoints", list_artifact_endpoints::artifact_endpoint_list_json(reply.endpoints())},
                    {"status", "ok"}};
      });
}

}  // namespace qel::dashboard_admin_commands
