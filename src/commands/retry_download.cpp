#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

CommandResult handle_retry_download(CommandCall& call) {
  return download_replies::with_download_id(call, [&](auto&, const std::string& id) {
    auto downloads = services::registry_of(call.app())->download_manager;
    auto claimed = downloads->claim_retry(call.app(), id);
    if (claimed.ok()) download_replies::restart(downloads, call.app(), id, std::move(*claimed));
    return download_replies::status_or_refusal(claimed, "retrying");
  });
}

}  // namespace qel::commands
