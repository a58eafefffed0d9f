#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_delete_workspace(DashboardClientHolderState& holder, std::string token, std::string workspace_id) {
  qel_dashboard::DeleteWorkspaceObj message;
  message.set_workspace_id(std::move(workspace_id));
  return run_row<rpc::DeleteWorkspace>(
      row_of("delete_workspace"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
