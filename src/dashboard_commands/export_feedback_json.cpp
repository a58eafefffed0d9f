#include "src/dashboard_commands/export_feedback_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/error_shapes.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/os_error.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {
namespace export_feedback_json {

std::string build_feedback_export(const FeedbackExport& document) { return codec::to_text(document, true); }

Result<void, commands::Json> write_export_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Err(error_object("file_creation_error", "Failed to create file at " + path + ": " + os_error_text(errno)));
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return Err(error_object("file_write_error", "Failed to write to file: " + os_error_text(code)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace export_feedback_json

// Writes every feedback entry of the workspace into the file at `output_path` (used as given);
// answers the number of entries. The file is written while the holder's lock is held.
CommandResult handle_export_feedback_json(DashboardClientHolderState& holder, std::string token,
                                          std::string workspace_id, std::string output_path) {
  qel_dashboard::GetFeedbackEntriesObj message;
  message.set_workspace_id(workspace_id);
  return run_row<rpc::GetFeedbackEntries>(
      row_of("export_feedback_json"), holder, token, std::move(message),
      [&](qel_dashboard::GetFeedbackEntriesReply reply) -> CommandResult {
        using namespace export_feedback_json;
        FeedbackExport document;
        document.entries = feedback_export_entries(*reply.mutable_entries());
        document.exported_at = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        document.workspace_id = std::move(workspace_id);
        if (auto written = write_export_file(output_path, build_feedback_export(document)); !written.ok()) {
          return commands::reject(std::move(written).error());
        }
        return Json(static_cast<uint64_t>(document.entries.size()));
      });
}

}  // namespace qel::dashboard_commands
