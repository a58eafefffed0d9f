#include "src/dashboard_commands/export_feedback_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/error_shapes.h"
#include "common/files.h"
#include "src/dashboard_commands/get_dashboard_feedback.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/os_error.h"
#include "src/dashboard_commands/rows.h"

namespace qel::dashboard_commands {
namespace export_feedback_json {

namespace fs = std::filesystem;

std::string build_feedback_export(const FeedbackExport& document) { return codec::to_text(document, true); }

Result<void, commands::Json> write_export_file(const std::string& path, std::string_view text) {
  auto creation_error = [&](const std::string& why) {
    return Err(error_object("file_creation_error", "Failed to create file at " + path + ": " + why));
  };
  // The file is replaced whole: the new text goes to a temporary file beside it, renamed over the
  // old one. The named path is never opened for writing, so a FIFO or a device standing there
  // cannot hold the command, and a reader never meets half a document. The checks below give
  // the reasons an open for writing would have given.
  if (path.empty()) return creation_error(os_error_text(ENOENT));
  fs::path target(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link is written through: the file it leads to is replaced, the link stays.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return creation_error(os_error_text(ec.value()));
    target = std::move(resolved);
  }
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return creation_error(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return creation_error("not a regular file");
  } else if (errno != ENOENT) {
    return creation_error(os_error_text(errno));
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (::stat(folder.c_str(), &st) != 0) return creation_error(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return creation_error(os_error_text(ENOTDIR));
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return creation_error(os_error_text(errno));
  if (auto written = files::replace_file(target, text); !written.ok()) {
    // "Failed to write {target}: {reason}": the reason alone follows this command's own prefix.
    std::string reason = std::move(written).error().message;
    const std::string prefix = "Failed to write " + target.string() + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return Err(error_object("file_write_error", "Failed to write to file: " + reason));
  }
  return {};
}

}  // namespace export_feedback_json

// Writes every feedback entry of the workspace into the file at `output_path` (used as given);
// answers the number of entries. The holder's lock is released once the reply is in hand: the
// file is written after, so a slow or strange file system never holds up the other dashboard
// commands.
CommandResult handle_export_feedback_json(DashboardClientHolderState& holder, std::string token,
                                          std::string workspace_id, commands::PathText output_path) {
  qel_dashboard::GetFeedbackEntriesObj message;
  message.set_workspace_id(workspace_id);
  DashboardRow row = row_of("export_feedback_json");
  row.release = LockRelease::AfterReply;
  return run_row_calling<rpc::GetFeedbackEntries>(
      row, holder, token, std::move(message),
      [](const qel_dashboard::DashboardClient& client,
         const qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj>& request) {
        return get_dashboard_feedback::every_feedback_entry(client, request);
      },
      [&](qel_dashboard::GetFeedbackEntriesReply reply) -> CommandResult {
        using namespace export_feedback_json;
        FeedbackExport document;
        document.entries = feedback_export_entries(*reply.mutable_entries());
        document.exported_at = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        document.workspace_id = std::move(workspace_id);
        if (auto written = write_export_file(output_path.text, build_feedback_export(document)); !written.ok()) {
          return commands::reject(std::move(written).error());
        }
        return Json(static_cast<uint64_t>(document.entries.size()));
      });
}

}  // namespace qel::dashboard_commands
