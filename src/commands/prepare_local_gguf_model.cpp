#include <cctype>
#include <system_error>

#include "common/unicode.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"

namespace qel::commands {

namespace fs = std::filesystem;

namespace {

std::string file_name_or_default(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return "model.gguf";
  return name;
}

// The answer for a model file: its path, file name and size.
CommandResult describe_model_file(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return reject_error("metadata_error", "Failed to read model metadata: " + ec.message());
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

CommandResult handle_prepare_local_gguf_model(const shell::AppHandle& app, std::string file_path,
                                              bool move_to_models_folder) {
  const Result<fs::path> app_data = app_data_dir(app);
  fs::path source(file_path);
  std::error_code ec;
  const fs::file_status st = fs::status(source, ec);
  if (ec) return reject_error("file_not_found", "File does not exist: " + file_path);
  if (!is_gguf_extension(source)) return reject_error("invalid_extension", "Only .gguf files can be imported");
  // A folder (or a device, a pipe) named like a model is refused before anything moves.
  if (!fs::is_regular_file(st)) return reject_error("not_a_file", "Not a regular file: " + file_path);
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return reject_error("canonicalize_error", "Failed to resolve file path: " + ec.message());
  if (!move_to_models_folder) return describe_model_file(canonical);

  if (!app_data.ok()) {
    return reject_error("app_data_dir_error", "Failed to resolve app data directory: " + app_data.error().message);
  }
  fs::path models = *app_data / "model";
  fs::create_directories(models, ec);
  if (ec) return reject_error("create_dir_error", "Failed to create models directory: " + ec.message());
  fs::path dest = free_destination(models, file_name_or_default(canonical));
  fs::rename(canonical, dest, ec);
  if (!ec) return describe_model_file(dest);
  std::string rename_error = ec.message();
  std::error_code copy_ec;
  fs::copy_file(canonical, dest, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) {
    return reject_error("move_error", "Failed to move model into the app models folder: " + rename_error +
                                          "; copy fallback failed: " + copy_ec.message());
  }
  fs::remove(canonical, ec);
  if (ec) {
    return reject_error(
        "cleanup_error",
        "Copied model into the app models folder but failed to remove the original file: " + ec.message());
  }
  return describe_model_file(dest);
}

}  // namespace qel::commands
