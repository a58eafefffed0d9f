#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_delete_tool(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                 std::string tool_id) {
  qel_dashboard::DeleteToolObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_tool_id(std::move(tool_id));
  return run_row<rpc::DeleteTool>(row_of("delete_tool"), holder, token, std::move(message),
                                  [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
