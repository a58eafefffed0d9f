#include <system_error>

#include "common/log.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"
#include "src/download_manager/download_services.h"
#include "src/services/registry.h"
#include "src/startup/setup.h"

namespace qel::commands {

namespace fs = std::filesystem;

CommandResult handle_delete_all_data(const shell::AppHandle& app) {
  auto failed = [](std::string text) { return reject(status_with_error("remove_dir_all_error", std::move(text))); };
  auto folder = app_data_dir(app);
  if (!folder.ok()) return failed(folder.error().message);
  QEL_DEBUG("ponterra_lib::commands::delete_all_data", "Deleting all data from: {}", folder->string());
  std::error_code ec;
  auto st = fs::symlink_status(*folder, ec);
  if (ec || !fs::exists(st)) return failed(std::error_code(ENOENT, std::generic_category()).message());
  // The download sessions end first, cancelled with their temporary files deleted: a session
  // started before this call writes nothing into the folder set up afresh.
  if (app) {
    const std::shared_ptr<download_manager::DownloadServices> downloads = services::registry_of(app)->download_manager;
    for (const auto& session : downloads->list_active_downloads()) {
      if (!session.can_cancel) continue;
      if (auto cancelled = downloads->cancel_download(app, session.download_id); !cancelled.ok()) {
        QEL_WARN("ponterra_lib::commands::delete_all_data", "the download {} was not cancelled: {}", session.download_id,
                 cancelled.error().message);
      }
    }
  }
  // The running program keeps its hold on the folder and sets it up afresh, so that the calls
  // after this one find the data deleted and what they write is kept.
  if (auto held = app ? app->states().get<app::startup::DataFolder>() : nullptr; held && held->path() == *folder) {
    if (auto removed = held->remove_all_data(); !removed.ok()) return failed(removed.error().message);
    return Json{{"status", "success"}};
  }
  fs::remove_all(*folder, ec);
  if (ec) return failed(ec.message());
  return Json{{"status", "success"}};
}

}  // namespace qel::commands
