#include "platform/runtime/task.h"
#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"
#include "src/commands/sync_downloadable_models.h"

namespace qel::commands {

namespace download_replies {

void restart(const std::shared_ptr<download_manager::DownloadServices>& downloads, const shell::AppHandle& app,
             const std::string& id, download_manager::SessionRestart restart) {
  if (!restart.http_requests.empty()) {
    downloads->spawn_download_session(app, id, std::move(restart.http_requests));
    return;
  }
  sync_downloadable_models::SyncTask task{app, id, std::move(restart.model_entries), false, nullptr, std::nullopt};
  (void)rt::spawn([downloads, task = std::move(task)] { sync_downloadable_models::sync_download_task(*downloads, task); });
}

}  // namespace download_replies

CommandResult handle_resume_download(CommandCall& call) {
  return download_replies::with_download_id(call, [&](auto&, const std::string& id) {
    auto downloads = services::registry_of(call.app())->download_manager;
    auto claimed = downloads->claim_resume(call.app(), id);
    if (claimed.ok()) download_replies::restart(downloads, call.app(), id, std::move(*claimed));
    return download_replies::status_or_refusal(claimed, "resumed");
  });
}

}  // namespace qel::commands
