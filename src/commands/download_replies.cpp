#include "src/commands/download_replies.h"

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
  // The new run writes the session's files after this call is answered: it keeps the call's turns
  // on them until it ends (as a sync's session does).
  // Its files are the session's from this answer on (a stop_download of one sent after it finds
  // the session before its transfers start).
  if (claimed.ok()) {
    std::vector<std::filesystem::path> outputs;
    for (const auto& request : claimed->http_requests) outputs.push_back(request.output_path);
    if (claimed->http_requests.empty()) outputs = sync_downloadable_models::entry_output_paths(app, claimed->model_entries);
    services->name_session_files(download_id, outputs);
  }
  // A task that cannot be run (the runtime shutting down) lets the names go.
  if (claimed.ok() && !claimed->http_requests.empty()) {
    sync_downloadable_models::spawn_session_run(
        services, download_id, [services, app, id = download_id, requests = std::move(claimed->http_requests)]() mutable {
          (void)services->run_download_session(std::move(requests), app, id);
        });
  } else if (claimed.ok()) {
    sync_downloadable_models::SyncTask task{app, download_id, std::move(claimed->model_entries), false, nullptr,
                                            std::nullopt, std::nullopt};
    sync_downloadable_models::spawn_session_run(services, download_id, [services, task = std::move(task)]() mutable {
      sync_downloadable_models::sync_download_task(*services, task);
    });
  }
  return status_or_refusal(claimed, word);
}

}  // namespace qel::commands::download_replies
