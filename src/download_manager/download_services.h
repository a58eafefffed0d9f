// What the rest of the program uses of the download subsystem: the registration of sessions,
// the session runner, and the control of running sessions behind the download commands. The
// commands reach it only through DownloadServices, the download manager slot of the application's
// services (src/services/registry.h), so that a test can put another implementation there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "platform/shell/call.h"
#include "qel-objects/src/model.h"
#include "src/download_manager/download_events.h"
#include "src/download_manager/download_registry.h"
#include "src/download_manager/download_session_runner.h"
#include "src/download_manager/http_download.h"

namespace qel::download_manager {

using download_events::DownloadStateEvent;
using download_events::DownloadStatus;
using download_events::RegisteredDownload;
using download_events::SessionRestart;
using download_session_runner::DownloadSessionOutcome;
using http_download::HttpDownloadRequest;

// One file of a model download as the model library collects it: where to fetch it and the local
// path to write.
using DownloadPair = std::pair<url::Url, std::filesystem::path>;

// The kind of cancel_download's refusal that fails the call (the stop failed); its other
// refusals (an unknown or finished session) are answers.
inline constexpr std::string_view kStopFailed = "stop_failed";

class DownloadServices {
 public:
  virtual ~DownloadServices() = default;

  // Registration (see download_registry.h): a reusable unfinished session, or a new queued one.
  virtual RegisteredDownload register_download(const download_events::DownloadDescriptor& descriptor,
                                               std::vector<qel_objects::model::ModelDownloadEntry> entries,
                                               const shell::AppHandle& app) = 0;
  virtual RegisteredDownload register_tracked_download(const download_events::DownloadDescriptor& descriptor,
                                                       std::vector<HttpDownloadRequest> requests,
                                                       const shell::AppHandle& app) = 0;
  // The session a registration of `descriptor` now would reuse (and so start nothing), if any.
  virtual std::optional<std::string> reusable_session(const download_events::DownloadDescriptor& descriptor) {
    (void)descriptor;
    return std::nullopt;
  }
  // The model entries a session was registered with (none for an unknown id).
  virtual std::optional<std::vector<qel_objects::model::ModelDownloadEntry>> session_entries(const std::string& download_id) {
    (void)download_id;
    return std::nullopt;
  }
  // Running, progress kept, error cleared; emitted. Paused, cancelled and unknown sessions stay.
  virtual void emit_state_after_progress(const shell::AppHandle& app, const std::string& download_id) = 0;
  // Failed with `error` as its message, progress kept; emitted. Nothing for an unknown id.
  virtual void emit_state_with_error(const shell::AppHandle& app, const std::string& download_id,
                                     const std::string& error) = 0;
  virtual std::optional<DownloadStateEvent> get_download_state(const std::string& download_id) = 0;

  // The session runner (download_session_runner.h).
  virtual Result<DownloadSessionOutcome> run_download_session(std::vector<HttpDownloadRequest> files,
                                                              const shell::AppHandle& app,
                                                              const std::string& download_id) = 0;
  virtual DownloadSessionOutcome wait_until_settled(const std::string& download_id) = 0;
  // The files a session's coming run writes, named before the call that starts the run answers
  // (DownloadManager::name_files): a stop_download of one of them sent after that answer finds
  // the session. The run lets go of them when it ends; forget_session_files does so for a run
  // that never starts.
  virtual void name_session_files(const std::string& download_id, const std::vector<std::filesystem::path>& outputs) {
    (void)download_id;
    (void)outputs;
  }
  virtual void forget_session_files(const std::string& download_id) { (void)download_id; }
  // `files` found all in place without a run: the paused or failed sessions that fetch them, and
  // whose files are all in place, are completed (see DownloadRegistry::complete_sessions_in_place).
  virtual void complete_sessions_in_place(const shell::AppHandle& app, std::vector<HttpDownloadRequest> files) = 0;

  // The download commands. Refusals are the texts the interface shows.
  virtual std::vector<DownloadStateEvent> list_active_downloads() = 0;
  // A queued or running session: its transfers stopped, files kept; paused.
  virtual Status pause_download(const shell::AppHandle& app, const std::string& download_id) = 0;
  // A paused (resume) or failed (retry) session claimed for a new run, now running: what it
  // fetches again.
  virtual Result<SessionRestart> claim_resume(const shell::AppHandle& app,
                                                           const std::string& download_id) = 0;
  virtual Result<SessionRestart> claim_retry(const shell::AppHandle& app,
                                                          const std::string& download_id) = 0;
  // What a resume or retry of the session would fetch, without claiming it, for the files the
  // restart names: none unless the session is paused or failed (a running one is not restarted,
  // and a call that would be refused must not wait for its run to end).
  virtual std::optional<SessionRestart> restart_files(const std::string& download_id) {
    (void)download_id;
    return std::nullopt;
  }
  // A queued, running or paused session: cancelled, its transfers stopped, temporary files deleted.
  virtual Status cancel_download(const shell::AppHandle& app, const std::string& download_id) = 0;
  // The transfers of the file's session (or of the file name alone): stopped; with `delete_file`
  // their temporary files deleted and the session cancelled, else the session paused. Answers
  // whether a file was deleted.
  virtual Result<bool> stop_download(const shell::AppHandle& app, const std::string& file_name,
                                                  bool delete_file) = 0;
  // A batch without a session: its progress values, as http_download::start_download_batch (a size
  // probe still waiting when the application closes ends the start with an error).
  virtual Result<http_download::DownloadBatch> download_urls(std::vector<HttpDownloadRequest> files,
                                                             const shell::AppHandle& app) = 0;
};

// The subsystem on its registry and manager.
std::shared_ptr<DownloadServices> make_download_services(download_session_runner::RunnerContext context);

// The environment variable with the size probe's time limit in whole seconds (default 30).
inline constexpr const char* kProbeTimeoutVariable = "QEL_DOWNLOAD_PROBE_TIMEOUT_SECS";

// The program's download subsystem: the process-wide registry and manager, the probe's time
// limit from kProbeTimeoutVariable.
std::shared_ptr<DownloadServices> default_download_services();

}  // namespace qel::download_manager
