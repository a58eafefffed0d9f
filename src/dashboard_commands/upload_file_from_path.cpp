#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/upload_transfer.h"

namespace qel::dashboard_commands {

// The file as an artifact of the workspace, for one group when `group_id` is given.
CommandResult handle_upload_file_from_path(DashboardClientHolderState& holder, commands::PathText file_path,
                                           std::string filename, std::string workspace_id,
                                           std::optional<std::string> group_id, std::string token,
                                           const commands::Window& window, std::string event_tag) {
  using namespace upload_transfer;
  auto make = [filename = std::move(filename), workspace_id = std::move(workspace_id),
               group_id = std::move(group_id)](uint64_t file_size) {
    qel_dashboard::InitUploadObj message;
    message.set_filename(filename);
    message.set_file_size(file_size);
    message.set_workspace_id(workspace_id);
    if (group_id) message.set_group_id(*group_id);
    message.set_content_type("application/octet-stream");
    return message;
  };
  return run(holder, Upload{.form = UploadForm::Artifact,
                            .init_failure_code = "init_upload_error",
                            .file_path = std::move(file_path.text),
                            .token = std::move(token),
                            .event_tag = std::move(event_tag),
                            .announce = announce_with<rpc::InitUpload>(std::move(make)),
                            .emit = emit_to_all(window.app)});
}

}  // namespace qel::dashboard_commands
