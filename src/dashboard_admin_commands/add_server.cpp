/*
 * Sends a new server entry, including its address and API key, to the dashboard through run_row.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_add_server(DashboardClientHolderState& holder, std::string name, std::string address,
                                std::string api_key, std::string workspace_id, std::string token) {
  qel_dashboard::AddServerObj message;
  message.set_workspace_id(std::move(workspace_id));
  *message.mutable_server() = server_object(std::move(name), std::move(address), std::move(api_key));
  // The reply is ignored, so the caller gets a plain ok without the created id and must find the
  // new server another way.
  return run_row<rpc::AddServer>(row_of("add_server"), holder, token, std::move(message),
                                 [](qel_dashboard::ObjectAddedReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
