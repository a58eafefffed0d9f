// What the model download commands use of the download registry (tracked downloads and their
// download_state_changed events) and of the download session runner. The commands reach them only
// through DownloadServices, the download manager slot of the application's services
// (src/services.h); until the download manager is part of the build, that slot holds
// download_manager_not_available(), which answers "download manager not available yet".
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

namespace qel::download_manager {

using download_events::DownloadStateEvent;
using download_events::DownloadStatus;

// One file of a download session: where to fetch it and the local path to write.
using DownloadPair = std::pair<url::Url, std::filesystem::path>;

struct RegisteredDownload {
  bool is_new = false;  // false: an existing download of the same kind, source and key
  std::string download_id;
};

class DownloadServices {
 public:
  virtual ~DownloadServices() = default;

  // Finds a queued, running or failed download with the same kind, source and key, or stores a
  // new queued one (progress 0) and emits its state.
  virtual Result<RegisteredDownload> register_download(const download_events::DownloadDescriptor& descriptor,
                                                       std::vector<qel_objects::model::ModelDownloadEntry> entries,
                                                       const shell::AppHandle& app) = 0;
  // Running, progress kept, error cleared; emitted. Nothing for an unknown id.
  virtual void emit_state_after_progress(const shell::AppHandle& app, const std::string& download_id) = 0;
  // Failed with `error` as its message, progress kept; emitted. Nothing for an unknown id.
  virtual void emit_state_with_error(const shell::AppHandle& app, const std::string& download_id,
                                     const std::string& error) = 0;
  virtual std::optional<DownloadStateEvent> get_download_state(const std::string& download_id) = 0;
  // Fetches every file into its path, reporting progress on the download; a paused or cancelled
  // download ends the session without an error; a failed transfer is recorded and returned.
  virtual Status run_download_session(std::vector<DownloadPair> files, const shell::AppHandle& app,
                                      const std::string& download_id) = 0;
};

// The shared placeholder: registering and fetching fail with "download manager not available
// yet", and there is no download whose state could change.
std::shared_ptr<DownloadServices> download_manager_not_available();

}  // namespace qel::download_manager
