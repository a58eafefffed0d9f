#include <system_error>

#include "common/footprint.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"

namespace qel::commands {

namespace fs = std::filesystem;

namespace {

// The entry a purge of `joined` removes: its last name (a trailing separator or "." names the
// folder before it) in its parent folder as the system reaches it, links on the way followed. A
// link itself is what it names there, so a purge refuses it as no folder ("lnk" and "lnk/"
// alike) before anything is deleted.
fs::path removed_entry(fs::path joined) {
  while (joined.has_relative_path() && (!joined.has_filename() || joined.filename() == ".")) {
    joined = joined.parent_path();
  }
  std::error_code ec;
  if (joined.filename() == "..") {
    fs::path resolved = fs::weakly_canonical(joined, ec);
    return ec ? joined : resolved;
  }
  fs::path parent = fs::weakly_canonical(joined.parent_path(), ec);
  return ec ? joined : parent / joined.filename();
}

}  // namespace

CommandResult handle_purge_persist_folder(const shell::AppHandle& app, std::string persist_folder) {
  auto failed = [](std::string text) { return reject(Json{{"error_message", std::move(text)}, {"status", "error"}}); };
  auto base = app_data_dir(app);
  if (!base.ok()) return reject_message("Needs a persistent directory for model downloading!");
  auto confined = confined_folder(*base, persist_folder);
  if (!confined.ok()) return failed(confined.error().message);
  // Checked before anything is deleted: a purge that answers an error has removed nothing.
  if (auto own = refuse_own_stores(*base, *confined); !own.ok()) return failed(own.error().message);
  const fs::path folder = removed_entry(*confined);
  footprint::touch_folder(folder, footprint::Access::Write);
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return failed(std::error_code(ENOENT, std::generic_category()).message());
  if (!fs::is_directory(st)) return failed(std::error_code(ENOTDIR, std::generic_category()).message());
  fs::remove_all(folder, ec);
  if (ec) return failed(ec.message());
  return Json{{"status", "ok"}};
}

}  // namespace qel::commands
