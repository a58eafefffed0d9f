// Drives one registered download session from its start to its end: marks it running, starts the
// transfer of its files, turns every progress value into a stored snapshot and an event, and
// settles it as completed, paused or cancelled, or failed with an error text.
//
// Rules:
// - A session found paused or cancelled at the start is not downloaded at all.
// - The runner looks at the session once the batch has listed its files with the manager (before
//   their sizes are asked), and while the transfer runs at every progress value and at least
//   every `status_poll`: once it is paused or cancelled (for example before its files were
//   listed, so the stop found nothing to stop) it stops the whole batch.
// - On the reserved error token it stops the rest of the batch and waits for it to let go of its
//   files before it records the failure, so a retry never meets a transfer of this run.
// - Settling reads the status under the session's control lock: paused or cancelled when a
//   command stopped the session during this run, else completed (or failed). A cancelled session
//   loses the temporary files its transfers left.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"
#include "src/download_manager/download_events.h"
#include "src/download_manager/http_download.h"

namespace qel::download_manager {
class DownloadManager;
}
namespace qel::download_events {
class DownloadRegistry;
}

namespace qel::download_session_runner {

using http_download::HttpDownloadRequest;

enum class DownloadSessionOutcome { Completed, Paused, Cancelled };

// Starts the transfer of a session's files (http_download::start_download_batch by default).
using BatchStarter = std::function<Result<http_download::DownloadBatch>(std::vector<HttpDownloadRequest>,
                                                                        std::optional<std::string> download_id)>;

struct RunnerContext {
  download_events::DownloadRegistry* registry = nullptr;    // the process-wide one when null
  download_manager::DownloadManager* manager = nullptr;     // the process-wide one when null
  BatchStarter start_batch{};                                // start_download_batch with `transfer`
  http_download::TransferSettings transfer{};
  rt::Duration status_poll = std::chrono::milliseconds(500);  // also the wait_until_settled period
  const rt::Clock* clock = &rt::system_clock();
  // Where a session's events go for an application (download_events::state_emitter by default).
  std::function<download_events::StateEmitter(const shell::AppHandle&)> emitter_for{};
};

// Whether a session's file is in place: a regular file at its path (a link is not).
bool file_in_place(const std::filesystem::path& p);

// The outcome, or the error whose text the session now shows as its error message.
// `ending` (the application's closing) ends a size probe that is still waiting: the session then
// fails with that.
Result<DownloadSessionOutcome> run_download_session(const RunnerContext& ctx, std::vector<HttpDownloadRequest> requests,
                                                    const download_events::StateEmitter& emit,
                                                    const std::string& download_id,
                                                    std::optional<rt::CancellationToken> ending = std::nullopt);


// Polls the session's status until it is paused, completed or cancelled (a failed or unknown
// session keeps the caller waiting until a retry completes it or the user stops it).
DownloadSessionOutcome wait_until_settled(const RunnerContext& ctx, const std::string& download_id);

}  // namespace qel::download_session_runner
