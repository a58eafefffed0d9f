#include "src/commands/sync_downloadable_models.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/runtime/task.h"
#include "platform/runtime/turns.h"
#include "src/commands/app_paths.h"
#include "src/commands/dashboard_artifact_link.h"
#include "src/commands/handlers.h"
#include "src/commands/model_paths.h"
#include "src/services/registry.h"

namespace qel::commands {

namespace {

namespace fs = std::filesystem;
namespace model = qel_objects::model;
using download_manager::DownloadPair;
using download_manager::DownloadStatus;

constexpr std::string_view kLog = "ponterra_lib::commands::sync_downloadable_models";

std::string pending_debug(const std::vector<DownloadPair>& pending) {
  std::string out = "[";
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({:?}, {:?})", http_download::loggable(pending[i].first), path_text(pending[i].second));
  }
  return out + "]";
}

std::vector<fs::path> output_paths(const std::vector<download_manager::HttpDownloadRequest>& files) {
  std::vector<fs::path> out;
  for (const auto& f : files) out.push_back(f.output_path);
  return out;
}

bool reportable_failure(DownloadStatus s) {
  return s == DownloadStatus::Queued || s == DownloadStatus::Running || s == DownloadStatus::Completed;
}

}  // namespace

namespace sync_downloadable_models {

download_events::DownloadDescriptor default_download_descriptor(const std::vector<ModelDownloadEntry>& entries) {
  download_events::DownloadDescriptor d;
  d.display_name = "Download";
  for (const auto& entry : entries) {
    const std::string* output = nullptr;
    if (const auto* http = std::get_if<model::NormalHttp>(&entry)) output = &http->output_file;
    if (const auto* artifact = std::get_if<model::DashboardArtifact>(&entry)) output = &artifact->output_file;
    if (output) {
      d.display_name = *output;
      d.filename = *output;
      break;
    }
  }
  return d;
}

Result<std::vector<download_manager::HttpDownloadRequest>> session_files(
    const shell::AppHandle& app, const std::vector<ModelDownloadEntry>& entries, bool is_auto_downloading,
    const std::shared_ptr<app::DashboardClientHolderState>& client_holder,
    const std::optional<std::string>& dashboard_token) {
  auto app_data = app_data_dir(app);
  if (!app_data.ok()) return Err(std::move(app_data).error());
  const fs::path models_dir = *app_data / "model";

  std::vector<DownloadPair> pending;
  auto taken = [&](bool auto_download) { return !is_auto_downloading || auto_download; };
  for (const auto& entry : entries) {
    if (const auto* http = std::get_if<model::NormalHttp>(&entry)) {
      if (!taken(http->auto_download)) continue;
      for (auto& pair :
           set_model_command::model_and_mmproj_output_paths(models_dir, http->url, http->output_file, http->mmproj_path)) {
        pending.push_back(std::move(pair));
      }
    } else if (const auto* artifact = std::get_if<model::DashboardArtifact>(&entry)) {
      if (!taken(artifact->auto_download)) continue;
      QEL_TRY_VOID(resolve_dashboard_artifact_link(pending, models_dir, artifact->artifact_id, artifact->output_file,
                                                   client_holder, dashboard_token));
      if (artifact->mmproj_artifact_id && artifact->mmproj_output_file) {
        QEL_TRY_VOID(resolve_dashboard_artifact_link(pending, models_dir, *artifact->mmproj_artifact_id,
                                                     *artifact->mmproj_output_file, client_holder, dashboard_token));
      }
    }
  }
  QEL_DEBUG(kLog, "Downloading:\nnormal_urls_and_outputs = {}", pending_debug(pending));
  std::vector<download_manager::HttpDownloadRequest> files;
  for (auto& [address, path] : pending) files.push_back({std::move(address), std::move(path)});
  return files;
}

std::vector<fs::path> entry_output_paths(const fs::path& models_dir, const std::vector<ModelDownloadEntry>& entries) {
  std::vector<fs::path> out;
  for (const auto& entry : entries) {
    if (const auto* http = std::get_if<model::NormalHttp>(&entry)) {
      for (auto& [address, path] :
           set_model_command::model_and_mmproj_output_paths(models_dir, http->url, http->output_file, http->mmproj_path)) {
        out.push_back(std::move(path));
      }
    } else if (const auto* artifact = std::get_if<model::DashboardArtifact>(&entry)) {
      for (const std::optional<std::string>& name : {std::optional(artifact->output_file), artifact->mmproj_output_file}) {
        if (name && !set_model_command::leaves_folder(*name)) out.push_back(models_dir / *name);
      }
    }
  }
  return out;
}

std::vector<fs::path> entry_output_paths(const shell::AppHandle& app, const std::vector<ModelDownloadEntry>& entries) {
  auto app_data = app_data_dir(app);
  if (!app_data.ok()) return {};
  return entry_output_paths(*app_data / "model", entries);
}

SessionNames::~SessionNames() {
  if (services_) services_->forget_session_files(id_);
}

void sync_download_task(DownloadServices& services, const SyncTask& task) {
  services.emit_state_after_progress(task.app, task.download_id);
  auto files = task.files ? *task.files
                          : session_files(task.app, task.entries, task.is_auto_downloading, task.client_holder,
                                          task.dashboard_token);
  Status done = Ok();
  if (files.ok()) {
    auto ran = services.run_download_session(std::move(files).value(), task.app, task.download_id);
    if (!ran.ok()) done = Err(std::move(ran).error());
  } else {
    // No run starts: the files its call named for it are let go.
    services.forget_session_files(task.download_id);
    done = Err(std::move(files).error());
  }
  if (done.ok()) return;
  auto state = services.get_download_state(task.download_id);
  if (state && reportable_failure(state->status)) {
    services.emit_state_with_error(task.app, task.download_id, done.error().message);
  }
}

}  // namespace sync_downloadable_models

// {"downloadId": id, "status": "started"}; for a failed session of the same model, which it does
// not start, {"downloadId": id, "status": "failed", "errorMessage": its error, "message": …}.
CommandResult handle_sync_downloadable_models(const shell::AppHandle& app,
                                              const std::shared_ptr<DashboardClientHolderState>& client_holder,
                                              std::vector<ModelDownloadEntry> models, bool is_auto_downloading,
                                              std::optional<download_events::DownloadDescriptor> descriptor,
                                              OptionalText dashboard_token) {
  namespace sync = sync_downloadable_models;
  std::shared_ptr<download_manager::DownloadServices> downloads = services::registry_of(app)->download_manager;
  auto registered =
      downloads->register_download(descriptor.value_or(sync::default_download_descriptor(models)), models, app);
  if (registered.created()) {
    // The dashboard's links are asked now, in this call's turn on the dashboard: a client connected
    // by a call sent after this one does not redirect them.
    auto files = sync::session_files(app, models, is_auto_downloading, client_holder, dashboard_token);
    // Its files are the session's from this answer on: a stop_download of one sent after it finds
    // the session before its transfers start.
    if (files.ok()) downloads->name_session_files(registered.download_id, output_paths(*files));
    sync::SyncTask task{app,           registered.download_id,    std::move(models), is_auto_downloading,
                        client_holder, std::move(dashboard_token), std::move(files)};
    // The session writes its files after this call is answered: it keeps the call's turns on them
    // until it ends, so a call sent after this one on one of its files or folders (a purge, another
    // download, a load) finds the session's work done.
    sync::spawn_session_run(downloads, registered.download_id,
                            [downloads, task = std::move(task)]() mutable { sync::sync_download_task(*downloads, task); });
  } else if (registered.reused && registered.reused->status == DownloadStatus::Failed) {
    // A failed session is not started again by a sync: the answer says so instead of "started".
    Json failed{{"downloadId", registered.download_id}, {"status", "failed"},
                {"message", "The download failed; retry it to start it again"}};
    failed["errorMessage"] = registered.reused->error_message ? Json(*registered.reused->error_message) : Json();
    return failed;
  }
  return Json{{"downloadId", registered.download_id}, {"status", "started"}};
}

}  // namespace qel::commands
