#include "src/commands/download_replies.h"

#include "platform/runtime/task.h"
#include "src/commands/sync_downloadable_models.h"

namespace qel::commands::download_replies {

CommandResult restarted(CommandCall& call, Claim claim, std::string_view word) {
  return with_download_id(call, [&](auto&, const std::string& id) {
    auto downloads = services::registry_of(call.app())->download_manager;
    auto claimed = ((*downloads).*claim)(call.app(), id);
    if (claimed.ok() && !claimed->http_requests.empty()) {
      downloads->spawn_download_session(call.app(), id, std::move(claimed->http_requests));
    } else if (claimed.ok()) {
      sync_downloadable_models::SyncTask task{call.app(), id, std::move(claimed->model_entries), false, nullptr,
                                              std::nullopt};
      (void)rt::spawn([downloads, task = std::move(task)] { sync_downloadable_models::sync_download_task(*downloads, task); });
    }
    return status_or_refusal(claimed, word);
  });
}

}  // namespace qel::commands::download_replies
