#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// {"createdId": ..., "result": ..., "status": "ok"}; the reply's own status is not passed on.
CommandResult handle_create_workspace_folder(DashboardClientHolderState& holder, std::string token,
                                             std::string workspace_id, OptionalText parent_id, std::string name,
                                             OptionalText visibility) {
  qel_dashboard::CreateWorkspaceFolderObj message;
  message.set_workspace_id(std::move(workspace_id));
  if (parent_id) message.set_parent_id(std::move(*parent_id));
  message.set_name(std::move(name));
  if (visibility) message.set_visibility(std::move(*visibility));
  return run_row<rpc::CreateWorkspaceFolder>(
      row_of("create_workspace_folder"), holder, token, std::move(message),
      [](qel_dashboard::ObjectAddedReply reply) -> CommandResult {
        return Json{{"createdId", reply.created_id()}, {"result", reply.result()}, {"status", "ok"}};
      });
}

}  // namespace qel::dashboard_commands
