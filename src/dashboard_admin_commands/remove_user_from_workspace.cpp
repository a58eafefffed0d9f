#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_remove_user_from_workspace(DashboardClientHolderState& holder, std::string token,
                                                std::string workspace_id, std::string user_id) {
  qel_dashboard::RemoveUserFromWorkspaceObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_user_id(std::move(user_id));
  return run_row<rpc::RemoveUserFromWorkspace>(
      row_of("remove_user_from_workspace"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
