#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

CommandResult handle_rename_workspace_file(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string file_id, std::string new_name) {
  qel_dashboard::RenameWorkspaceFileObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_file_id(std::move(file_id));
  message.set_new_name(std::move(new_name));
  return run_row<rpc::RenameWorkspaceFile>(
      row_of("rename_workspace_file"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_commands
