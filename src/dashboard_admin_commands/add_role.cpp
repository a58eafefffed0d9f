/*
 * Sends a new role with its name and permissions to the dashboard and reports the reply in detail.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

// Here the token comes before the workspace id, the reverse of the add-agent handler, and both are
// plain strings.
CommandResult handle_add_role(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                              std::string name, std::vector<std::string> permissions) {
  qel_dashboard::AddRoleObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_name(std::move(name));
  for (auto& item : permissions) message.add_permissions(std::move(item));
  return run_row<rpc::AddRole>(row_of("add_role"), holder, token, std::move(message),
                               [](qel_dashboard::ObjectAddedReply reply) -> CommandResult {
                                 // The dashboard's own status text goes under "message", because
                                 // "status" holds the fixed "ok".
                                 return Json{{"createdId", reply.created_id()},
                                             {"message", reply.status()},
                                             {"result", reply.result()},
                                             {"status", "ok"}};
                               });
}

}  // namespace qel::dashboard_admin_commands
