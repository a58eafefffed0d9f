/*
 * Asks the dashboard to give a user a role within a workspace and answers with a plain ok,
 * whatever the reply holds.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

// Four strings in a row: the compiler will not notice role_id and user_id being swapped.
CommandResult handle_assign_role_to_user(DashboardClientHolderState& holder, std::string token,
                                         std::string workspace_id, std::string role_id, std::string user_id) {
  qel_dashboard::AssignRoleToUserObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_role_id(std::move(role_id));
  message.set_user_id(std::move(user_id));
  return run_row<rpc::AssignRoleToUser>(row_of("assign_role_to_user"), holder, token, std::move(message),
                                        [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
