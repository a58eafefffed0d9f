#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

CommandResult handle_leave_workspace(DashboardClientHolderState& holder, std::string token, std::string workspace_id) {
  qel_dashboard::LeaveWorkspaceObj message;
  message.set_workspace_id(std::move(workspace_id));
  return run_row<rpc::LeaveWorkspace>(
      row_of("leave_workspace"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return reply_form(reply); });
}

}  // namespace qel::dashboard_commands
