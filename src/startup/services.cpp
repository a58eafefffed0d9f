#include "src/startup/services.h"

#include <fstream>
#include <sstream>

#include "common/json_reader.h"

namespace qel::app::startup {

namespace fs = std::filesystem;

Result<std::map<std::string, InstalledExtension>> BasicServices::scan_installed_extensions(const fs::path& dir) {
  std::map<std::string, InstalledExtension> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return found;
    return Err("read extensions folder failed: " + dir.string() + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err("read extensions folder failed: " + dir.string() + ": " + ec.message());
    if (!it->is_directory(ec)) continue;
    fs::path manifest_path = it->path() / "extension.json";
    if (!fs::exists(manifest_path, ec)) continue;
    std::ifstream in(manifest_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return Err("read extension metadata failed: " + manifest_path.string() + ": unreadable");
    auto manifest = json::parse(text.str());
    if (!manifest.ok()) {
      return Err("read extension metadata failed: " + manifest_path.string() + ": " + manifest.error().message);
    }
    if (!manifest->is_object() || !manifest->contains("id") || !(*manifest)["id"].is_string()) {
      return Err("read extension metadata failed: " + manifest_path.string() + ": missing field `id`");
    }
    std::string id = (*manifest)["id"].get<std::string>();
    if (found.contains(id)) return Err("duplicate extension id discovered: " + id);
    found.emplace(id, InstalledExtension{id, it->path(), std::move(manifest).value()});
  }
  return found;
}

}  // namespace qel::app::startup
