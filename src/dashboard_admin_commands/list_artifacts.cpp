#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_admin_commands/list_artifacts.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_list_artifacts(DashboardClientHolderState& holder, std::string token, std::string workspace_id) {
  qel_dashboard::ListArtifactsObj message;
  message.set_workspace_id(std::move(workspace_id));
  return run_row<rpc::ListArtifacts>(
      row_of("list_artifacts"), holder, token, std::move(message),
      [](qel_dashboard::ListArtifactsReply reply) -> CommandResult {
        return Json{{"artifacts", list_artifacts::artifact_list_json(reply.artifacts())}, {"status", "ok"}};
      });
}

}  // namespace qel::dashboard_admin_commands
