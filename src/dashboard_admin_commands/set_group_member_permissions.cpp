#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_set_group_member_permissions(DashboardClientHolderState& holder, std::string token,
                                                  std::string workspace_id, std::string group_id, std::string user_id,
                                                  std::vector<std::string> permissions) {
  qel_dashboard::SetGroupMemberPermissionsObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  message.set_user_id(std::move(user_id));
  for (auto& item : permissions) message.add_permissions(std::move(item));
  return run_row<rpc::SetGroupMemberPermissions>(
      row_of("set_group_member_permissions"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
