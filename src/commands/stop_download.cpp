/*
 * Stops one download, passing on whether to delete its file; a failed stop is still an ordinary
 * reply, with status "error", not a rejection.
 */
#include "src/commands/download_replies.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_stop_download(const shell::AppHandle& app, PathText filename, bool delete_file) {
  auto stopped = download_replies::downloads(app)->stop_download(app, filename.text, delete_file);
  if (!stopped.ok()) return Json(status_object("error", stopped.error().message));
  return Json{{"file_deleted", *stopped}, {"status", "stopped"}};
}

}  // namespace qel::commands
