#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"
#include "src/dashboard_commands/workspace_files.h"

namespace qel::dashboard_commands {

CommandResult handle_create_workspace_file_download_link(DashboardClientHolderState& holder, std::string token,
                                                         std::string workspace_id, std::string file_id) {
  qel_dashboard::CreateWorkspaceFileDownloadLinkObj message;
  message.set_workspace_id(std::move(workspace_id));
  message.set_file_id(std::move(file_id));
  return run_row<rpc::CreateWorkspaceFileDownloadLink>(
      row_of("create_workspace_file_download_link"), holder, token, std::move(message),
      [](qel_dashboard::CreateArtifactDownloadLinkReply reply) -> CommandResult {
        return workspace_files::download_link(reply);
      });
}

}  // namespace qel::dashboard_commands
