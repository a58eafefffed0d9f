#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"
#include "src/dashboard_commands/workspace_files.h"

namespace qel::dashboard_commands {

// The reply's count as a bare number.
CommandResult handle_count_workspace_files(DashboardClientHolderState& holder, std::string token,
                                           std::string workspace_id, OptionalText parent_id, OptionalText path_prefix,
                                           bool recursive) {
  return run_row<rpc::CountWorkspaceFiles>(
      row_of("count_workspace_files"), holder, token,
      workspace_files::listing_request(std::move(workspace_id), std::move(parent_id), std::move(path_prefix),
                                       recursive),
      [](qel_dashboard::CountWorkspaceFilesReply reply) -> CommandResult { return Json(reply.count()); });
}

}  // namespace qel::dashboard_commands
