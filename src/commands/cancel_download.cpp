#include "src/commands/download_replies.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_cancel_download(const shell::AppHandle& app, std::string download_id) {
  auto cancelled = download_replies::downloads(app)->cancel_download(app, download_id);
  // A stop that failed fails the call; an unknown or finished download is an answer.
  if (!cancelled.ok() && cancelled.error().kind == download_manager::kStopFailed) {
    return reject(status_object("error", cancelled.error().message));
  }
  return download_replies::status_or_refusal(cancelled, "cancelled");
}

}  // namespace qel::commands
