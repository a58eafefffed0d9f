#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

CommandResult handle_cancel_download(CommandCall& call) {
  return download_replies::with_download_id(call, [&](auto& downloads, const std::string& id) -> CommandResult {
    auto cancelled = downloads.cancel_download(call.app(), id);
    if (!cancelled.ok() && cancelled.error().kind == download_manager::kStopFailed) {
      return Err(shell::Reply(download_replies::refusal(cancelled.error().message)));
    }
    return download_replies::status_or_refusal(cancelled, "cancelled");
  });
}

}  // namespace qel::commands
