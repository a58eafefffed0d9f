#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_tool(DashboardClientHolderState& holder, std::string tool_id, std::string name,
                                 std::string description, std::string tool_type, std::string config_json,
                                 std::string workspace_id, std::string token) {
  qel_dashboard::UpdateToolObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_tool_id(std::move(tool_id));
  *message.mutable_tool() =
      tool_object(std::move(name), std::move(description), std::move(tool_type), std::move(config_json));
  return run_row<rpc::UpdateTool>(row_of("update_tool"), holder, token, std::move(message),
                                  [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
