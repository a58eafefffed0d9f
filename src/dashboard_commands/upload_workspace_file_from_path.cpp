/*
 * Describes a new workspace file as an announcing request and hands it to the shared `run`
 * together with path, token, event tag and window emitter. The request is built late: the lambda
 * keeps the name and ids by value, and runs only once the transfer passes the file size to the
 * callback from `announce_with`.
 */
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/upload_transfer.h"

namespace qel::dashboard_commands {

// The file as a new entry of the workspace's file tree, below `parent_id` when given.
CommandResult handle_upload_workspace_file_from_path(DashboardClientHolderState& holder, commands::PathText file_path,
                                                     std::string filename, std::string workspace_id,
                                                     std::optional<std::string> parent_id,
                                                     std::optional<std::string> visibility, std::string token,
                                                     const commands::Window& window, std::string event_tag) {
  using namespace upload_transfer;
  // `announce_with` calls this builder through a const capture, so it must not be `mutable`; that
  // is why the captured texts are copied into the message, not moved.
  auto make = [filename = std::move(filename), workspace_id = std::move(workspace_id),
               parent_id = std::move(parent_id), visibility = std::move(visibility)](uint64_t file_size) {
    qel_dashboard::InitWorkspaceFileUploadObj message;
    message.set_filename(filename);
    message.set_file_size(file_size);
    message.set_workspace_id(workspace_id);
    // Tests the optional, not its text, so a present but empty parent is still set.
    if (parent_id) message.set_parent_id(*parent_id);
    message.set_content_type("application/octet-stream");
    if (visibility) message.set_visibility(*visibility);
    return message;
  };
  return run(holder, Upload{.form = UploadForm::WorkspaceFile,
                            .init_failure_code = "init_workspace_file_upload_error",
                            .file_path = std::move(file_path.text),
                            .token = std::move(token),
                            .event_tag = std::move(event_tag),
                            .announce = announce_with<rpc::InitWorkspaceFileUpload>(std::move(make)),
                            .emit = emit_to_all(window.app)});
}

}  // namespace qel::dashboard_commands
