/*
 * Builds the snapshot of a session from its descriptor and status, and hands snapshots to the
 * application as events. The status check feeds the cancel flag, and the emitter is a callback
 * that writes a finished snapshot as text.
 */
#include "src/download_manager/download_events.h"

#include "platform/shell/shell.h"

namespace qel::download_events {

bool is_active(DownloadStatus status) {
  return status == DownloadStatus::Queued || status == DownloadStatus::Running || status == DownloadStatus::Paused;
}

DownloadStateEvent DownloadStateEvent::create(std::string download_id, const DownloadDescriptor& descriptor,
                                              DownloadStatus status, std::optional<uint8_t> progress_pct,
                                              std::optional<std::string> error_message) {
  DownloadStateEvent e;
  e.download_id = std::move(download_id);
  e.kind = descriptor.kind;
  e.status = status;
  e.progress_pct = progress_pct;
  e.display_name = descriptor.display_name;
  e.filename = descriptor.filename;
  e.model_id = descriptor.model_id;
  // The flags follow from the status alone: Queued gives pause and cancel, Paused gives resume and
  // cancel, Completed gives none.
  e.can_pause = status == DownloadStatus::Queued || status == DownloadStatus::Running;
  e.can_resume = status == DownloadStatus::Paused;
  e.can_cancel = is_active(status);
  e.error_message = std::move(error_message);
  return e;
}

StateEmitter state_emitter(const shell::AppHandle& app) {
  if (!app) return [](const DownloadStateEvent&) {};
  // Held weakly so that the callback does not keep the shell alive; once the shell is gone, calls
  // do nothing.
  std::weak_ptr<shell::Shell> weak = app;
  return [weak](const DownloadStateEvent& snapshot) {
    if (auto shell = weak.lock()) (void)shell->emit(kDownloadStateChanged, shell::WrittenJson(codec::to_text(snapshot)));
  };
}

}  // namespace qel::download_events
