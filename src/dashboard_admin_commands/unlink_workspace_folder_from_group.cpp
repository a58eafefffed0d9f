#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_unlink_workspace_folder_from_group(DashboardClientHolderState& holder, std::string token,
                                                        std::string workspace_id, std::string folder_id,
                                                        std::string group_id) {
  qel_dashboard::UnlinkWorkspaceFolderFromGroupObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_folder_id(std::move(folder_id));
  message.set_group_id(std::move(group_id));
  return run_row<rpc::UnlinkWorkspaceFolderFromGroup>(
      row_of("unlink_workspace_folder_from_group"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
