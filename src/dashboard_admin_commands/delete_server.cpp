#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_delete_server(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                   std::string server_id) {
  qel_dashboard::DeleteServerObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_server_id(std::move(server_id));
  return run_row<rpc::DeleteServer>(
      row_of("delete_server"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
