#include <system_error>

#include "common/log.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"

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
  fs::remove_all(*folder, ec);
  if (ec) return failed(ec.message());
  return Json{{"status", "success"}};
}

}  // namespace qel::commands
