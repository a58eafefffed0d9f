#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// Without a new parent the entry goes to the top level of the workspace.
CommandResult handle_move_workspace_file(DashboardClientHolderState& holder, std::string token,
                                         std::string workspace_id, std::string file_id, OptionalText new_parent_id) {
  qel_dashboard::MoveWorkspaceFileObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_file_id(std::move(file_id));
  if (new_parent_id) message.set_new_parent_id(std::move(*new_parent_id));
  return run_row<rpc::MoveWorkspaceFile>(
      row_of("move_workspace_file"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_commands
