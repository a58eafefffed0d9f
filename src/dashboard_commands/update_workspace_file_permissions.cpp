#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

CommandResult handle_update_workspace_file_permissions(DashboardClientHolderState& holder, std::string token,
                                                       std::string workspace_id, std::string file_id,
                                                       uint32_t permissions) {
  qel_dashboard::UpdateWorkspaceFilePermissionsObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_file_id(std::move(file_id));
  message.set_permissions(permissions);
  return run_row<rpc::UpdateWorkspaceFilePermissions>(
      row_of("update_workspace_file_permissions"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_commands
