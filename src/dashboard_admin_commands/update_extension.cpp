#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_extension(DashboardClientHolderState& holder, std::string workspace_id,
                                      std::string dashboard_extension_id,
                                      add_extension::DashboardExtensionInput extension, std::string token) {
  qel_dashboard::UpdateExtensionObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_dashboard_extension_id(std::move(dashboard_extension_id));
  *message.mutable_extension() = extension_object(std::move(extension));
  return run_row<rpc::UpdateExtension>(row_of("update_extension"), holder, token, std::move(message),
                                       [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
