#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"
#include "src/dashboard_commands/workspace_files.h"

namespace qel::dashboard_commands {

// {"files": [...], "status": "ok"}: every entry in the dashboard's order, each with all eighteen
// members (unset optional fields as null), keys in byte order.
CommandResult handle_list_workspace_files(DashboardClientHolderState& holder, std::string token,
                                          std::string workspace_id, OptionalText parent_id, OptionalText path_prefix,
                                          bool recursive) {
  return run_row<rpc::ListWorkspaceFiles>(
      row_of("list_workspace_files"), holder, token,
      workspace_files::listing_request(std::move(workspace_id), std::move(parent_id), std::move(path_prefix),
                                       recursive),
      [](qel_dashboard::ListWorkspaceFilesReply reply) -> CommandResult {
        Json files = Json::array();
        for (const auto& file : reply.files()) files.push_back(Json(qel_dashboard::to_json_value(file)));
        return Json{{"files", std::move(files)}, {"status", "ok"}};
      });
}

}  // namespace qel::dashboard_commands
