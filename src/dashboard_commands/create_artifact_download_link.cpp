#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/rows.h"
#include "src/dashboard_commands/workspace_files.h"

namespace qel::dashboard_commands {

CommandResult handle_create_artifact_download_link(DashboardClientHolderState& holder, std::string token,
                                                   std::string artifact_id) {
  qel_dashboard::CreateArtifactDownloadLinkObj message;
  message.set_artifact_id(std::move(artifact_id));
  return run_row<rpc::CreateArtifactDownloadLink>(
      row_of("create_artifact_download_link"), holder, token, std::move(message),
      [](qel_dashboard::CreateArtifactDownloadLinkReply reply) -> CommandResult {
        return workspace_files::download_link(reply);
      });
}

}  // namespace qel::dashboard_commands
