/*
 * Answers with the path of the "model" folder under the application data directory, creating it
 * first.
 */
#include <system_error>

#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"

namespace qel::commands {

namespace fs = std::filesystem;

CommandResult handle_get_models_folder_path(const shell::AppHandle& app) {
  auto base = app_data_dir(app);
  if (!base.ok()) return reject(error_only("app data dir error: " + base.error().message));
  fs::path folder = *base / "model";
  std::error_code ec;
  // A folder that already exists is no error, and failures arrive in ec instead of being thrown.
  fs::create_directories(folder, ec);
  if (ec) return reject(error_only("create dir error: " + ec.message()));
  return Json{{"path", path_text(folder)}};
}

}  // namespace qel::commands
