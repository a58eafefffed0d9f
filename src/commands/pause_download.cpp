#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

CommandResult handle_pause_download(CommandCall& call) {
  return download_replies::with_download_id(call, [&](auto& downloads, const std::string& id) {
    return download_replies::status_or_refusal(downloads.pause_download(call.app(), id), "paused");
  });
}

}  // namespace qel::commands
