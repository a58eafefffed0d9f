#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

CommandResult handle_update_model(DashboardClientHolderState& holder, std::string model_id,
                                  qel_objects::model::ModelDownloadEntry download_entry, std::string name,
                                  std::string workspace_id, std::vector<qel_objects::model::ModelType> model_type,
                                  std::string token, Json extra_config, std::string location,
                                  std::string safety_level) {
  qel_dashboard::UpdateModelObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_model_id(std::move(model_id));
  *message.mutable_model() = model_object(download_entry, std::move(name), model_type, extra_config,
                                          std::move(location), std::move(safety_level));
  return run_row<rpc::UpdateModel>(row_of("update_model"), holder, token, std::move(message),
                                   [](qel_dashboard::StandardReply) -> CommandResult { return plain_ok(); });
}

}  // namespace qel::dashboard_admin_commands
