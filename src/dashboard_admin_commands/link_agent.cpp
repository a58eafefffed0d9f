#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_link_agent(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                std::string group_id, std::string agent_id) {
  qel_dashboard::LinkAgentObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  message.set_agent_id(std::move(agent_id));
  return run_row<rpc::LinkAgent>(row_of("link_agent"), holder, token, std::move(message),
                                 [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
