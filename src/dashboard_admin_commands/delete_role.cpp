#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_delete_role(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string role_id) {
  qel_dashboard::DeleteRoleObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_role_id(std::move(role_id));
  return run_row<rpc::DeleteRole>(row_of("delete_role"), holder, token, std::move(message),
                                  [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
