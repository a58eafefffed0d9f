#include <system_error>

#include "common/unicode.h"
#include "platform/shell/config.h"
#include "platform/shell/shell.h"
#include "src/commands/app_paths.h"
#include "src/dispatcher.h"
#include "src/commands/sync_commands.h"

namespace qel::commands {

namespace fs = std::filesystem;
using Json = app::type_bindings::Json;

namespace {

Json prepare_error(std::string_view code, std::string message) {
  return {{"error", code}, {"message", std::move(message)}};
}

std::string file_name_or_default(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return "model.gguf";
  return name;
}

// Step 8: the answer for a path.
CommandResult describe_model_file(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return Err(prepare_error("metadata_error", "Failed to read model metadata: " + ec.message()));
  return Json{{"status", "ok"}, {"path", path_text(p)}, {"filename", file_name_or_default(p)}, {"size", size}};
}

fs::path free_destination(const fs::path& folder, const std::string& wanted) {
  std::error_code ec;
  fs::path dest = folder / wanted;
  if (!fs::exists(fs::symlink_status(dest, ec))) return dest;
  fs::path name(wanted);
  std::string stem = name.stem().string();
  std::string ext = name.has_extension() ? name.extension().string().substr(1) : "";
  if (stem.empty()) stem = "model";
  for (unsigned long n = 1;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + (ext.empty() ? "" : "." + ext);
    dest = folder / candidate;
    if (!fs::exists(fs::symlink_status(dest, ec))) return dest;
  }
}

bool is_gguf_extension(const fs::path& p) {
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "gguf";
}

}  // namespace

CommandResult purge_persist_folder(CommandCall& call) {
  auto error = [](std::string text) { return Err(Json{{"status", "error"}, {"error_message", std::move(text)}}); };
  auto base = app_data_dir(call);
  if (!base.ok()) return Err(Json("Needs a persistent directory for model downloading!"));
  auto confined = confined_folder(*base, call.get<std::string>("persist_folder").value());
  if (!confined.ok()) return error(confined.error().message);
  const fs::path& folder = *confined;
  if (auto own = refuse_own_stores(*base, folder); !own.ok()) return error(own.error().message);
  std::error_code ec;
  auto st = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(st)) return error(std::error_code(ENOENT, std::generic_category()).message());
  if (!fs::is_directory(st)) return error(std::error_code(ENOTDIR, std::generic_category()).message());
  fs::remove_all(folder, ec);
  if (ec) return error(ec.message());
  return Json{{"status", "ok"}};
}

CommandResult list_local_models(CommandCall& call) {
  auto error = [](std::string text) { return Err(Json{{"error", std::move(text)}}); };
  auto base = app_data_dir(call);
  if (!base.ok()) return error("app data dir error: " + base.error().message);
  auto confined = confined_folder(*base, call.get<std::string>("persist_folder").value());
  if (!confined.ok()) return error(confined.error().message);
  const fs::path& folder = *confined;
  Json models = Json::array();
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

CommandResult get_models_folder_path(CommandCall& call) {
  auto base = app_data_dir(call);
  if (!base.ok()) return Err(Json{{"error", "app data dir error: " + base.error().message}});
  fs::path folder = *base / "model";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(Json{{"error", "create dir error: " + ec.message()}});
  return Json{{"path", path_text(folder)}};
}

CommandResult prepare_local_gguf_model(CommandCall& call) {
  return prepare_local_gguf_model_body(app_data_dir(call), call.get<std::string>("file_path").value(),
                                       call.get<bool>("move_to_models_folder").value());
}

CommandResult prepare_local_gguf_model_body(const Result<fs::path>& app_data, const std::string& file_path,
                                            bool move_to_models_folder) {
  fs::path source(file_path);
  std::error_code ec;
  (void)fs::status(source, ec);
  if (ec) return Err(prepare_error("file_not_found", "File does not exist: " + file_path));
  if (!is_gguf_extension(source)) return Err(prepare_error("invalid_extension", "Only .gguf files can be imported"));
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return Err(prepare_error("canonicalize_error", "Failed to resolve file path: " + ec.message()));
  if (!move_to_models_folder) return describe_model_file(canonical);

  if (!app_data.ok()) {
    return Err(prepare_error("app_data_dir_error", "Failed to resolve app data directory: " + app_data.error().message));
  }
  fs::path models = *app_data / "model";
  fs::create_directories(models, ec);
  if (ec) return Err(prepare_error("create_dir_error", "Failed to create models directory: " + ec.message()));
  fs::path dest = free_destination(models, file_name_or_default(canonical));
  fs::rename(canonical, dest, ec);
  if (!ec) return describe_model_file(dest);
  std::string rename_error = ec.message();
  std::error_code copy_ec;
  fs::copy_file(canonical, dest, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) {
    return Err(prepare_error("move_error", "Failed to move model into the app models folder: " + rename_error +
                                               "; copy fallback failed: " + copy_ec.message()));
  }
  fs::remove(canonical, ec);
  if (ec) {
    return Err(prepare_error("cleanup_error",
                             "Copied model into the app models folder but failed to remove the original file: " +
                                 ec.message()));
  }
  return describe_model_file(dest);
}

}  // namespace qel::commands
