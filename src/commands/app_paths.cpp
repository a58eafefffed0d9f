#include "src/commands/app_paths.h"

#include <algorithm>

#include "common/unicode.h"
#include "platform/shell/config.h"
#include "platform/shell/shell.h"

namespace qel::commands {

namespace fs = std::filesystem;

Result<fs::path> app_data_dir(const shell::AppHandle& app) {
  if (!app) return Err("no application");
  return shell::app_data_dir(app->context().config.identifier);
}

Result<fs::path> confined_folder(const fs::path& base, std::string_view relative_or_absolute) {
  fs::path joined = base / fs::path(std::string(relative_or_absolute));
  std::error_code ec;
  fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return Err("Failed to resolve the application-data folder: " + ec.message());
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec) return Err("Failed to resolve folder " + path_text(joined) + ": " + ec.message());
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  bool inside = root_end == root.end() && target_at != target.end() && !target_at->empty();
  if (!inside) return Err("Folder is outside the application-data folder: " + path_text(joined));
  return joined;
}

std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.string()); }

}  // namespace qel::commands
