#include "src/commands/check_model_downloaded.h"

#include <optional>

#include "common/footprint.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"
#include "src/commands/model_paths.h"

namespace qel::commands {

namespace fs = std::filesystem;
namespace model = qel_objects::model;
using set_model_command::leaves_folder;
using set_model_command::path_exists;
using set_model_command::resolve_model_file_path;

namespace {

// The models folder joined with an artifact's file name; a name that would leave the folder is
// never looked up (it stays as given and counts as absent).
fs::path artifact_path(const fs::path& models, const std::string& name) {
  if (leaves_folder(name)) return fs::path(name);
  return models / name;
}

bool artifact_present(const fs::path& p, const std::string& name) { return !leaves_folder(name) && path_exists(p); }

// A file the user named is there when it is a regular file (links followed): a folder, a FIFO or
// a device at the path is no model the engine could load.
bool local_file_present(const fs::path& p) {
  footprint::touch_file(p, footprint::Access::Read);
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

Result<json::Value, json::Value> model_download_status(const Result<fs::path>& app_data_dir,
                                                       const model::ModelDownloadEntry& entry) {
  if (!app_data_dir.ok()) return Err(error_only("Failed to get app data dir: " + app_data_dir.error().message));
  const fs::path models = *app_data_dir / "model";
  fs::path model_path;
  std::optional<fs::path> mmproj_path;
  bool model_exists = false;
  std::optional<bool> mmproj_exists;
  if (std::holds_alternative<model::OpenAICompatibleAPI>(entry)) return json::Value{{"downloaded", true}, {"type", "api"}};
  if (const auto* http = std::get_if<model::NormalHttp>(&entry)) {
    model_path = resolve_model_file_path(models, http->url, http->output_file);
    model_exists = path_exists(model_path);
    if (http->mmproj_path) {
      mmproj_path = resolve_model_file_path(models, http->url, *http->mmproj_path);
      mmproj_exists = path_exists(*mmproj_path);
    }
  } else if (const auto* artifact = std::get_if<model::DashboardArtifact>(&entry)) {
    model_path = artifact_path(models, artifact->output_file);
    model_exists = artifact_present(model_path, artifact->output_file);
    if (artifact->mmproj_output_file) {
      mmproj_path = artifact_path(models, *artifact->mmproj_output_file);
      mmproj_exists = artifact_present(*mmproj_path, *artifact->mmproj_output_file);
    }
  } else if (const auto* local = std::get_if<model::LocalFile>(&entry)) {
    model_path = local->path;
    model_exists = local_file_present(model_path);
    if (local->mmproj_path) {
      mmproj_path = *local->mmproj_path;
      mmproj_exists = local_file_present(*mmproj_path);
    }
  }
  json::Value reply{{"path", path_text(model_path)},
                    {"primaryExists", model_exists},
                    {"downloaded", model_exists && mmproj_exists.value_or(true)},
                    {"mmprojPath", nullptr},
                    {"mmprojExists", nullptr}};
  if (mmproj_path) {
    reply["mmprojPath"] = path_text(*mmproj_path);
    reply["mmprojExists"] = *mmproj_exists;
  }
  return reply;
}

CommandResult handle_check_model_downloaded(const shell::AppHandle& app, ModelDownloadEntry download_entry) {
  auto status = model_download_status(app_data_dir(app), download_entry);
  if (!status.ok()) return reject(std::move(status).error());
  return std::move(*status);
}

}  // namespace qel::commands
