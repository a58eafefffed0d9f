#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/upload_transfer.h"

namespace qel::dashboard_commands {

// The file as the new content of the workspace file `file_id`.
CommandResult handle_replace_workspace_file_from_path(DashboardClientHolderState& holder, commands::PathText file_path,
                                                      std::string filename, std::string workspace_id,
                                                      std::string file_id, std::string token,
                                                      const commands::Window& window, std::string event_tag) {
  using namespace upload_transfer;
  auto make = [filename = std::move(filename), workspace_id = std::move(workspace_id),
               file_id = std::move(file_id)](uint64_t file_size) {
    qel_dashboard::InitWorkspaceFileReplacementObj message;
    message.set_workspace_id(workspace_id);
    message.set_file_id(file_id);
    message.set_filename(filename);
    message.set_file_size(file_size);
    message.set_content_type("application/octet-stream");
    return message;
  };
  return run(holder, Upload{.form = UploadForm::WorkspaceFile,
                            .init_failure_code = "init_workspace_file_replacement_error",
                            .file_path = std::move(file_path.text),
                            .token = std::move(token),
                            .event_tag = std::move(event_tag),
                            .announce = announce_with<rpc::InitWorkspaceFileReplacement>(std::move(make)),
                            .emit = emit_to_all(window.app)});
}

}  // namespace qel::dashboard_commands
