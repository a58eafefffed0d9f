#include "src/commands/app_paths.h"

#include <algorithm>

#include "common/json.h"
#include "common/unicode.h"
#include "platform/shell/config.h"
#include "platform/shell/shell.h"
#include "src/extensions/commands/approvals.h"
#include "src/secrets_manager/secrets.h"

namespace qel::commands {

namespace fs = std::filesystem;

Result<fs::path> app_data_dir(const shell::AppHandle& app) {
  if (!app) return Err("no application");
  return shell::app_data_dir(app->context().config.identifier);
}

namespace {

// Whether `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& outer, const fs::path& inner) {
  auto outer_end = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
  return outer_end == outer.end() || (std::next(outer_end) == outer.end() && outer_end->empty());
}

}  // namespace

Result<fs::path> resolved_data_path(const fs::path& base, std::string_view relative_or_absolute) {
  // The system calls would read the text only up to a NUL, so the checked path and the one acted
  // on would differ.
  if (relative_or_absolute.find('\0') != std::string_view::npos) return Err("Folder name contains a NUL character");
  fs::path joined = base / fs::path(std::string(relative_or_absolute));
  std::error_code ec;
  fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return Err("Failed to resolve the application-data folder: " + ec.message());
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec) return Err("Failed to resolve folder " + path_text(joined) + ": " + ec.message());
  auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (root_end == root.end() && (target_at == target.end() || target_at->empty())) {
    return Err(std::string(kDataFolderItself) + path_text(joined));
  }
  if (root_end != root.end()) {
    // The program's own models folder may be a link to another disk (the usual way to keep models
    // elsewhere): what lies in it, where it resolves, is inside too.
    const fs::path models = fs::weakly_canonical(base / "model", ec);
    if (ec || models.empty() || !within(models, target)) {
      return Err("Folder is outside the application-data folder: " + path_text(joined));
    }
  }
  // "dlp/" names the folder "dlp" names.
  if (!target.has_filename()) target = target.parent_path();
  return target;
}

Result<fs::path> confined_folder(const fs::path& base, std::string_view relative_or_absolute) {
  QEL_TRY_VOID(resolved_data_path(base, relative_or_absolute));
  return base / fs::path(std::string(relative_or_absolute));
}

Result<fs::path> named_data_folder(const fs::path& base, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Err("Folder name contains a NUL character");
  if (name.empty()) return Err("Download folder is empty: name a folder inside the application-data folder");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return Err("Download folder name holds a control character: " + json::debug_quoted(std::string(name)));
    }
  }
  const fs::path given{std::string(name)};
  // An absolute name stands for itself (joining it to `base` gives it back): it is taken when its
  // canonical form lies inside `base`, as a relative one is.
  if (given.is_absolute() || given.has_root_name() || given.has_root_directory()) return confined_folder(base, name);
  const fs::path normal = given.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") {
    return Err("Folder is outside the application-data folder: " + path_text(base / given));
  }
  if (normal.empty() || normal == ".") return Err(std::string(kDataFolderItself) + path_text(base / given));
  // Links already standing in the way are followed.
  return confined_folder(base, name);
}

Status refuse_own_stores(const fs::path& base, const fs::path& folder, std::string_view refusal) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(folder, ec);
  if (ec) return Err("Failed to resolve folder " + path_text(folder) + ": " + ec.message());
  for (const fs::path& store : own_stores(base)) {
    fs::path resolved = fs::weakly_canonical(store, ec);
    if (ec) return Err("Failed to resolve " + path_text(store) + ": " + ec.message());
    if (within(target, resolved) || within(resolved, target)) {
      return Err(std::string(refusal) + path_text(folder));
    }
  }
  return Ok();
}

std::vector<fs::path> own_stores(const fs::path& base) {
  return {base / "backend" / "main_db", base / "backend" / "main_db_local_dashboard",
          base / app::secrets_manager::kKeyFileName, base / "extensions",
          extensions::commands::approvals_dir(base / "extensions"), base / "dashboard_artifacts"};
}

std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.string()); }

}  // namespace qel::commands
