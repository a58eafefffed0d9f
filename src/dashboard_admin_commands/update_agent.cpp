#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_agent(DashboardClientHolderState& holder, std::string agent_id, std::string name,
                                  std::string description, std::string instructions, uint8_t creativity,
                                  std::string workspace_id, std::string token, std::vector<std::string> tools) {
  qel_dashboard::UpdateAgentObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_agent_id(std::move(agent_id));
  *message.mutable_agent() =
      agent_object(std::move(name), std::move(description), std::move(instructions), creativity, std::move(tools));
  return run_row<rpc::UpdateAgent>(row_of("update_agent"), holder, token, std::move(message),
                                   [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
