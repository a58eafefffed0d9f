// Fetches the files of one model as one tracked download: the command registers the download
// and collects the files of the model's entries (a dashboard artifact's link asked of the dashboard
// connected then), answers its id, and a detached task hands the files to one download session. Everything after the answer reaches the interface as
// download_state_changed events of that id.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/runtime/task.h"
#include "platform/runtime/turns.h"
#include "qel-objects/src/model.h"
#include "src/download_manager/download_services.h"
#include "src/startup/shared_states.h"

namespace qel::commands {

namespace sync_downloadable_models {

using download_manager::DownloadServices;
using qel_objects::model::ModelDownloadEntry;

// Named after the first normalHttp or dashboardArtifact entry's output file (display name and
// file name), else "Download" without a file name; generic kind and source, no model id.
download_events::DownloadDescriptor default_download_descriptor(const std::vector<ModelDownloadEntry>& entries);

// The files of one session: (address, output path) of every entry to fetch, in list order. Taken:
// normalHttp and dashboardArtifact entries when not auto-downloading or when the entry is marked
// for it (a dashboard projector only with both its id and output file); passed over: local files
// and model servers. The first failed link ends the walk before anything is fetched, as the error.
Result<std::vector<download_manager::HttpDownloadRequest>> session_files(
    const shell::AppHandle& app, const std::vector<ModelDownloadEntry>& entries, bool is_auto_downloading,
    const std::shared_ptr<app::DashboardClientHolderState>& client_holder,
    const std::optional<std::string>& dashboard_token);

// The output paths of the entries' files (every normalHttp and dashboardArtifact entry, whether
// taken or not), without asking the dashboard for a link: the names a session's run may write.
std::vector<std::filesystem::path> entry_output_paths(const shell::AppHandle& app, const std::vector<ModelDownloadEntry>& entries);
// The same under the models folder `models_dir` (the order's keys walk it under the canonical data
// folder).
std::vector<std::filesystem::path> entry_output_paths(const std::filesystem::path& models_dir,
                                                      const std::vector<ModelDownloadEntry>& entries);

// The file names a call named for a session's coming run (DownloadServices::name_session_files),
// held by the task that runs it: a task dropped before it ran (the runtime shutting down) lets
// them go; one that runs says so with taken() and its run lets them go when it ends.
class SessionNames {
 public:
  SessionNames(std::shared_ptr<download_manager::DownloadServices> services, std::string id)
      : services_(std::move(services)), id_(std::move(id)) {}
  SessionNames(SessionNames&& other) noexcept : services_(std::move(other.services_)), id_(std::move(other.id_)) {
    other.services_ = nullptr;
  }
  SessionNames& operator=(SessionNames&&) = delete;
  SessionNames(const SessionNames&) = delete;
  ~SessionNames();
  void taken() { services_ = nullptr; }

 private:
  std::shared_ptr<download_manager::DownloadServices> services_;
  std::string id_;
};

// Runs `work`, session `id`'s run, as a task that keeps the calling call's turns on the files until
// it ends, holding the names the call named for the run (SessionNames).
template <class Work>
void spawn_session_run(std::shared_ptr<download_manager::DownloadServices> services, std::string id, Work work) {
  (void)rt::spawn([names = SessionNames(std::move(services), std::move(id)), kept = rt::keep_turns(),
                   work = std::move(work)]() mutable {
    names.taken();
    work();
  });
}

// What the command hands to the detached task.
struct SyncTask {
  shell::AppHandle app;
  std::string download_id;
  std::vector<ModelDownloadEntry> entries;
  bool is_auto_downloading = false;
  std::shared_ptr<app::DashboardClientHolderState> client_holder;
  std::optional<std::string> dashboard_token;
  // The files as the command collected them before its answer (the dashboard's links asked of the
  // dashboard connected then); none: the task collects them.
  std::optional<Result<std::vector<download_manager::HttpDownloadRequest>>> files;
};

// Marks the download running, runs one session of its files (session_files; one with nothing to
// fetch completes at once), and on its error marks the download failed with the error's text
// unless it is paused, cancelled, failed or gone by then.
void sync_download_task(DownloadServices& services, const SyncTask& task);

}  // namespace sync_downloadable_models
}  // namespace qel::commands
