#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_group_settings(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, std::string group_id,
                                           bool allow_local_message_retention_on_removal) {
  qel_dashboard::UpdateGroupSettingsObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  message.set_allow_local_message_retention_on_removal(allow_local_message_retention_on_removal);
  return run_row<rpc::UpdateGroupSettings>(row_of("update_group_settings"), holder, token, std::move(message),
                                           [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
