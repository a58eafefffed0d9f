#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {

// `recursive` absent or null is false.
CommandResult handle_delete_workspace_file(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string file_id,
                                           std::optional<bool> recursive) {
  qel_dashboard::DeleteWorkspaceFileObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_file_id(std::move(file_id));
  message.set_recursive(recursive.value_or(false));
  return run_row<rpc::DeleteWorkspaceFile>(
      row_of("delete_workspace_file"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_commands
