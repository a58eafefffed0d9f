/*
 * Builds the request for a new model, with the model itself and the groups it belongs to as
 * separate parts, and returns the created id from the reply.
 */
#include "src/dashboard_admin_commands/handlers.h"

#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_admin_commands {

// The download entry, model types and extra config are passed on without a move, while the strings
// are moved and are spent afterwards.
CommandResult handle_add_model(DashboardClientHolderState& holder,
                               qel_objects::model::ModelDownloadEntry download_entry, std::string name,
                               std::string workspace_id, std::vector<std::string> group_ids,
                               std::vector<qel_objects::model::ModelType> model_type, std::string token,
                               Json extra_config, std::string location, std::string safety_level) {
  qel_dashboard::AddModelObj message;
  message.set_workspace_id(std::move(workspace_id));
  *message.mutable_model() = model_object(download_entry, std::move(name), model_type, extra_config,
                                          std::move(location), std::move(safety_level));
  // The loop takes a non-const reference so that each id can be moved; an empty list adds no
  // groups.
  for (auto& id : group_ids) message.add_group_ids(std::move(id));
  return run_row<rpc::AddModel>(row_of("add_model"), holder, token, std::move(message),
                                [](qel_dashboard::ObjectAddedReply reply) -> CommandResult {
                                  return Json{{"modelId", reply.created_id()}, {"status", "ok"}};
                                });
}

}  // namespace qel::dashboard_admin_commands
