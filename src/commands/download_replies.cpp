#include "src/commands/download_replies.h"

#include "platform/runtime/task.h"
#include "src/commands/sync_downloadable_models.h"
#include "src/services/registry.h"

namespace qel::commands::download_replies {

std::shared_ptr<download_manager::DownloadServices> downloads(const shell::AppHandle& app) {
  return services::registry_of(app)->download_manager;
}

CommandResult restarted(const shell::AppHandle& app, const std::string& download_id, Claim claim,
                        std::string_view word) {
  auto services = downloads(app);
  auto claimed = ((*services).*claim)(app, download_id);
  if (claimed.ok() && !claimed->http_requests.empty()) {
    services->spawn_download_session(app, download_id, std::move(claimed->http_requests));
  } else if (claimed.ok()) {
    sync_downloadable_models::SyncTask task{app, download_id, std::move(claimed->model_entries), false, nullptr,
                                            std::nullopt};
    (void)rt::spawn([services, task = std::move(task)] { sync_downloadable_models::sync_download_task(*services, task); });
  }
  return status_or_refusal(claimed, word);
}

}  // namespace qel::commands::download_replies
