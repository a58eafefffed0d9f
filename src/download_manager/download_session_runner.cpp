#include "src/download_manager/download_session_runner.h"

#include <mutex>

#include "platform/runtime/task.h"
#include "src/download_manager/download_manager.h"
#include "src/download_manager/download_registry.h"

namespace qel::download_session_runner {

namespace {

using download_events::DownloadStatus;

download_events::DownloadRegistry& registry_of(const RunnerContext& ctx) {
  return ctx.registry ? *ctx.registry : download_events::download_registry();
}
download_manager::DownloadManager& manager_of(const RunnerContext& ctx) {
  return ctx.manager ? *ctx.manager : download_manager::download_manager();
}

bool stopping(std::optional<DownloadStatus> s) { return s == DownloadStatus::Paused || s == DownloadStatus::Cancelled; }

}  // namespace

bool file_in_place(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

Result<DownloadSessionOutcome> run_download_session(const RunnerContext& ctx, std::vector<HttpDownloadRequest> requests,
                                                    const download_events::StateEmitter& emit,
                                                    const std::string& download_id,
                                                    std::optional<rt::CancellationToken> ending) {
  auto& registry = registry_of(ctx);
  // The file names its call named for it (DownloadManager::name_files) are its own until it ends.
  struct Forget {
    download_manager::DownloadManager& manager;
    const std::string& id;
    ~Forget() { manager.forget_files(id); }
  } forget{manager_of(ctx), download_id};
  const download_events::StartMark start = registry.emit_state_after_progress(emit, download_id);
  if (start.known && start.status == DownloadStatus::Paused) return DownloadSessionOutcome::Paused;
  if (start.known && start.status == DownloadStatus::Cancelled) return DownloadSessionOutcome::Cancelled;

  auto stopped_by_user = [&] {
    auto control = registry.session_control(download_id);
    std::lock_guard lock(*control);
    return stopping(registry.status_since(download_id, start.stops));
  };

  registry.record_files(download_id, requests);

  std::optional<Error> failure;
  Result<http_download::DownloadBatch> batch =
      ctx.start_batch
          ? ctx.start_batch(std::move(requests), download_id)
          : http_download::start_download_batch(std::move(requests), download_id,
                                                {&manager_of(ctx), ctx.transfer, std::move(ending), stopped_by_user});
  if (!batch.ok()) {
    failure = batch.error();
  } else {
    if (stopped_by_user()) batch->stop.cancel();
    bool gave_up = false;
    while (true) {
      auto value = batch->progress.recv(rt::Deadline::after(ctx.status_poll, *ctx.clock));
      if (!value.ok()) {
        if (!rt::is_timeout(value.error())) break;  // closed: the transfer has ended
        if (stopped_by_user()) batch->stop.cancel();
        continue;
      }
      // The error token: the rest of the batch still runs to its end (its files complete and move
      // into place), and the failure is recorded once the batch has ended, so a retry never meets
      // a transfer of this run.
      if (*value == http_download::kReservedErrorToken) gave_up = true;
      // After a file gave up, the others still complete and move into place; their progress
      // no longer counts.
      if (!gave_up) registry.update_download_progress(emit, download_id, *value, start.stops);
      if (stopped_by_user()) batch->stop.cancel();
    }
    if (gave_up) {
      const auto reason = batch->failure ? batch->failure->first() : std::nullopt;
      failure = Error(reason ? "download failed: " + *reason : "download failed");
    }
  }

  auto control = registry.session_control(download_id);
  std::lock_guard lock(*control);
  const auto status = registry.status_since(download_id, start.stops);
  if (status == DownloadStatus::Paused) return DownloadSessionOutcome::Paused;
  if (status == DownloadStatus::Cancelled) {
    manager_of(ctx).discard_partials(download_id);
    return DownloadSessionOutcome::Cancelled;
  }
  if (failure) {
    registry.emit_state_with_error(emit, download_id, failure->message);
    return Err(std::move(*failure));
  }
  registry.complete_download(emit, download_id);
  // A paused or failed session of the same files (the model synced again while it was paused)
  // has nothing left to write.
  registry.complete_sessions_finished_by(emit, download_id, file_in_place);
  return DownloadSessionOutcome::Completed;
}


DownloadSessionOutcome wait_until_settled(const RunnerContext& ctx, const std::string& download_id) {
  auto& registry = registry_of(ctx);
  while (true) {
    if (auto state = registry.get_download_state(download_id)) {
      switch (state->status) {
        case DownloadStatus::Paused: return DownloadSessionOutcome::Paused;
        case DownloadStatus::Completed: return DownloadSessionOutcome::Completed;
        case DownloadStatus::Cancelled: return DownloadSessionOutcome::Cancelled;
        default: break;
      }
    }
    (void)rt::sleep_for(ctx.status_poll, *ctx.clock);
  }
}

}  // namespace qel::download_session_runner
