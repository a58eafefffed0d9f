#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_rename_workspace(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                      std::string new_name) {
  qel_dashboard::RenameWorkspaceObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_new_name(std::move(new_name));
  return run_row<rpc::RenameWorkspace>(row_of("rename_workspace"), holder, token, std::move(message),
                                       [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
