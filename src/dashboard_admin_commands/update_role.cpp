#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_role(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string role_id, std::string name, std::vector<std::string> permissions) {
  qel_dashboard::UpdateRoleObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_role_id(std::move(role_id));
  message.set_name(std::move(name));
  for (auto& item : permissions) message.add_permissions(std::move(item));
  return run_row<rpc::UpdateRole>(row_of("update_role"), holder, token, std::move(message),
                                  [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
