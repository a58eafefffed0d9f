#include <system_error>

#include "common/footprint.h"
#include "common/unicode.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"

namespace qel::commands {

namespace fs = std::filesystem;

CommandResult handle_list_local_models(const shell::AppHandle& app, std::string persist_folder) {
  auto base = app_data_dir(app);
  if (!base.ok()) return reject(error_only("app data dir error: " + base.error().message));
  auto confined = named_data_folder(*base, persist_folder);
  if (!confined.ok()) return reject(error_only(confined.error().message));
  const fs::path& folder = *confined;
  Json models = Json::array();
  footprint::touch_folder(folder, footprint::Access::Read);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    auto st = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name) || !name.ends_with(".gguf")) continue;
    fs::path canonical = fs::canonical(it->path(), entry_ec);
    if (entry_ec || !unicode::is_valid_utf8(canonical.string())) continue;
    models.push_back(canonical.string());
  }
  return Json{{"models", std::move(models)}};
}

}  // namespace qel::commands
