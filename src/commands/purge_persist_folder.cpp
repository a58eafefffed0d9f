#include <system_error>

#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"

namespace qel::commands {

namespace fs = std::filesystem;

CommandResult handle_purge_persist_folder(const shell::AppHandle& app, std::string persist_folder) {
  auto failed = [](std::string text) { return reject(Json{{"error_message", std::move(text)}, {"status", "error"}}); };
  auto base = app_data_dir(app);
  if (!base.ok()) return reject_message("Needs a persistent directory for model downloading!");
  auto confined = confined_folder(*base, persist_folder);
  if (!confined.ok()) return failed(confined.error().message);
  const fs::path& folder = *confined;
  if (auto own = refuse_own_stores(*base, folder); !own.ok()) return failed(own.error().message);
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return failed(std::error_code(ENOENT, std::generic_category()).message());
  if (!fs::is_directory(st)) return failed(std::error_code(ENOTDIR, std::generic_category()).message());
  fs::remove_all(folder, ec);
  if (ec) return failed(ec.message());
  return Json{{"status", "ok"}};
}

}  // namespace qel::commands
