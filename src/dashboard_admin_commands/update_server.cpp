#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_server(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                   std::string server_id, std::string name, std::string address, std::string api_key) {
  qel_dashboard::UpdateServerObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_server_id(std::move(server_id));
  *message.mutable_server() = server_object(std::move(name), std::move(address), std::move(api_key));
  return run_row<rpc::UpdateServer>(
      row_of("update_server"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
