#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_link_tool(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                               std::string group_id, std::string tool_id) {
  qel_dashboard::LinkToolObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  message.set_tool_id(std::move(tool_id));
  return run_row<rpc::LinkTool>(row_of("link_tool"), holder, token, std::move(message),
                                [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
