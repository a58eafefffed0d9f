#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_unlink_model(DashboardClientHolderState& holder, std::string token, std::string workspace_id,
                                  std::string group_id, std::string model_id) {
  qel_dashboard::UnlinkModelObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_group_id(std::move(group_id));
  message.set_model_id(std::move(model_id));
  return run_row<rpc::UnlinkModel>(
      row_of("unlink_model"), holder, token, std::move(message),
      [](qel_dashboard::StandardReply reply) -> CommandResult { return ok_object(reply); });
}

}  // namespace qel::dashboard_admin_commands
