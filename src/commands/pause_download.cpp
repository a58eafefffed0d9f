#include "src/commands/download_replies.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_pause_download(const shell::AppHandle& app, std::string download_id) {
  return download_replies::status_or_refusal(download_replies::downloads(app)->pause_download(app, download_id),
                                             "paused");
}

}  // namespace qel::commands
