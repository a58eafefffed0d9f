#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_rename_group(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id, std::string new_name) {
  qel_dashboard::RenameGroupObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  message.set_new_name(std::move(new_name));
  return run_row<rpc::RenameGroup>(row_of("rename_group"), holder, token, std::move(message),
                                   [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
