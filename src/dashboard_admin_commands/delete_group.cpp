/*
 * Asks the dashboard to delete one group of a workspace and passes the reply to ok_object for the
 * answer.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

// The token comes first and travels beside the message; the two ids after it go into the message.
CommandResult handle_delete_group(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id) {
  qel_dashboard::DeleteGroupObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  return run_row<rpc::DeleteGroup>(
      row_of("delete_group"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
