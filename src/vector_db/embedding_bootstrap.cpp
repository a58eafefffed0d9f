#include "src/vector_db/embedding_bootstrap.h"

#include <shared_mutex>

#include "common/footprint.h"
#include "platform/runtime/lock.h"
#include "sizora-core/src/providers/model_hub.h"
#include "src/vector_db/download_lists.h"
#include "src/vector_db/text_embedding/embedding_model.h"

namespace qel::vector_db {

Error download_interruption_error(DownloadInterruption interruption) {
  return Error(interruption == DownloadInterruption::DownloadCancelled ? "text embedding asset download cancelled"
                                                                        : "text embedding asset download paused",
               std::string(kDownloadInterruptedKind));
}

std::string embedding_model_base_url() {
  return sizora::providers::model_hub_base_url() + "/" + std::string(text_embedding::kModelId) + "/resolve/main";
}

download_events::DownloadDescriptor embedding_model_descriptor() {
  download_events::DownloadDescriptor d;
  d.kind = download_events::DownloadKind::EmbeddingModel;
  d.display_name = "Text embedding model";
  d.source = download_events::DownloadSource::VectorEmbeddingBootstrap;
  d.model_id = std::string(text_embedding::kModelId);
  d.filename = std::string(text_embedding::kModelFiles[0]);
  return d;
}

Status ensure_embedding_model_files(const app::VectorDB& store, const shell::AppHandle& app,
                                    download_manager::DownloadServices& downloads) {
  {
    std::shared_lock slot(store.model->mu);
    if (store.model->model) return Ok();
  }
  // Waiting for the lock and the download, the call holds no place among the calls under way: the
  // controls of the download and other calls get in meanwhile.
  const shell::CallWaits waits;
  static rt::Mutex<> bootstrap_lock;
  auto held = bootstrap_lock.lock();
  if (!held.ok()) return Err(held.error().message);
  // The fetch is the program's own, for every caller at once: one at a time under the lock, each
  // file written whole before any caller reads it, and its session is no call's (common/footprint.h).
  const footprint::Untied fetch("the embedding model's files are fetched once for every caller");

  auto listed = embedding_model_download_list(text_embedding::model_snapshot_dir(store.model_dir));
  std::vector<download_manager::HttpDownloadRequest> requests;
  if (listed.ok())
    for (auto& job : *listed) requests.push_back({std::move(job.url), std::move(job.path)});
  if (text_embedding::model_files_present(store.model_dir)) {
    // An earlier session of these files, paused or failed, has nothing left to write.
    if (!requests.empty()) downloads.complete_sessions_in_place(app, requests);
    return text_embedding::write_model_ref(store.model_dir);
  }
  if (!listed.ok()) return Err(listed.error());
  const auto registered = downloads.register_tracked_download(embedding_model_descriptor(), requests, app);
  auto ran = downloads.run_download_session(requests, app, registered.download_id);
  // A failed session has shown its error, and the call ends with it: the transfer has given up,
  // so nothing would end a wait. The temporary files stay, and the next call resumes them.
  if (!ran.ok()) return Err("text embedding asset download failed: " + ran.error().message);
  switch (*ran) {
    case download_manager::DownloadSessionOutcome::Completed:
      return text_embedding::write_model_ref(store.model_dir);
    case download_manager::DownloadSessionOutcome::Paused:
      return Err(download_interruption_error(DownloadInterruption::DownloadPaused));
    case download_manager::DownloadSessionOutcome::Cancelled:
      break;
  }
  return Err(download_interruption_error(DownloadInterruption::DownloadCancelled));
}

}  // namespace qel::vector_db
