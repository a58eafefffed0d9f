// The HTTP transfer of a batch of files into the user's folders, resumable within a run and
// across runs.
//
//   auto batch = http_download::start_download_batch({{url, models / "m.gguf"}}, download_id, options);
//   while (auto p = batch->progress.recv()) ...   // 0..99 rising, then 100, or 101 per file given up
//   batch->stop.cancel();                         // stops every file of the batch, files kept
//
// Rules:
// - start_download_batch first learns every file's size and version from its server (HEAD, or a
//   one-byte ranged GET for a presigned object-store link), then starts one task per file and
//   answers at once. A failed probe starts nothing. An empty list answers 100 at once.
// - A probe waits at most `probe_timeout` for its reply. Every file is listed with the
//   DownloadManager before the first probe, so a stop reaches it while its size is asked (the
//   file is then not fetched, as a stopped transfer); `BatchOptions::ending` ends a probe still
//   waiting and fails the start ("Stopped while asking {address} for its size: the program is
//   ending").
// - Bytes kept from before the batch whose stored validator the probe shows changed (another
//   ETag, another Last-Modified) are dropped before any Range is sent.
// - The output paths are checked before anything is sent: each names a file (not empty, "." or
//   ".."), no part of it holds a control character, no two entries name one file, and none is
//   another entry's temporary file or its validator. Then each
//   file's output, temporary and validator paths are claimed with the DownloadManager: a batch
//   whose file another transfer is writing (another batch into the same output, or an output
//   that is another's temporary file) is refused at once with "Another download is already
//   writing {path}", before any request, and the running transfer is left alone. A file task
//   holds its claim until it is done with its files (in place, stopped or given up).
// - A 206 is appended only when it carries the validator sent in If-Range (http/download.h); a
//   server that ignores If-Range and sends another version's bytes (another ETag, W/"A" for "A",
//   another date, none at all) has the temporary file discarded and the file fetched again from
//   zero without Range, in the same attempt.
// - The validator file is replaced whole (files::replace_file): a kill while it is written leaves
//   the old one or the new one.
// - Paths in error texts and log lines are written in their display form, unquoted.
// - Each file goes to `<name>.QelTarvelDownload` beside its target and is renamed over the target
//   in one step once its size checks out. The validator of the version being fetched (strong
//   ETag, else Last-Modified) is stored beside it in `<temporary>.validator` before its first
//   byte; bytes already in the temporary file are resumed with "Range" and "If-Range" carrying
//   that stored validator, so a server whose file changed since answers 200 and the file starts
//   again instead of being spliced. Without a stored validator, with only a weak ETag, or from a
//   server that sent neither ETag nor Last-Modified (nothing to store), it starts again at once,
//   after a restart and after a broken attempt alike.
// - A known size is a limit: a reply announcing more fails, and a body running past it is cut
//   there (the bytes beyond are never written); the attempt fails like any other.
// - A target already present with the probed size is counted at once and not fetched.
// - A file of unknown size (no usable Content-Length) is fetched without size checks and stays
//   outside the percentage.
// - Progress: a channel of capacity 1; each file task sends the batch's whole-number percentage
//   (at most 99) when it rises, 101 when it gives up; the batch sends 100 once at the end when no
//   file gave up (stopped files count as ended). The channel closes when every task ended.
// - A failed attempt is followed by up to five reachability checks (time-outs of 0..4 units, with
//   pauses of 0..4 units in between); a reachable address gets a new attempt. A file gives up
//   after five failed checks, after three attempts in a row that added no byte, and after a
//   second 416 for a temporary file that is not complete (the first one discards it). A file
//   that gives up does not stop the others; the error of its last attempt is kept in `failure`.
// - Every running file is registered with the DownloadManager under the download id (or its file
//   name without one) for its whole task, so a stop reaches it also between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "platform/http/client.h"
#include "platform/http/download.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/wait.h"

namespace qel::download_manager {
class DownloadManager;
}

namespace qel::http_download {

// One file to fetch and the final path it goes to.
struct HttpDownloadRequest {
  url::Url url;
  std::filesystem::path output_path;
  bool operator==(const HttpDownloadRequest&) const = default;
};

// The file name of a path as the manager and the logs know it: its last component, or "unknown".
std::string file_name_of(const std::filesystem::path& path);
// A path as error texts and logs show it: its text as it is, unquoted, with bytes that are not
// UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The first "Content-Length" as a decimal number (an optional leading "+"), or none.
std::optional<uint64_t> content_length(const http::Headers& headers);
// The total after the last "/" of the first "Content-Range", or none ("*", empty, not a number).
std::optional<uint64_t> content_range_total(const http::Headers& headers);
// True when the query has a parameter whose decoded name is exactly "X-Amz-Signature".
bool is_presigned_s3_url(const url::Url& url);
// The address as logs show it: without its query (presigned links carry signatures there).
std::string loggable(const url::Url& url);

struct RemoteFile {
  std::optional<uint64_t> size{};  // none: the server did not say
  http::Validators validators{};  // of the version the probe saw (empty when it showed none)
};

// True when the probe's validators show that the remote file is no longer the version whose
// bytes were stored with `stored`: an ETag or a Last-Modified that both name and that differ.
bool probe_shows_change(const http::Validators& stored, const http::Validators& probed);

// Beside a temporary file: the validator (ETag, Last-Modified) of the version of the remote file
// whose bytes it holds, written before its first byte; the temporary path with ".validator" added.
std::filesystem::path partial_validator_path(const std::filesystem::path& temp_path);

// The validators stored beside a temporary file (partial_validator_path):
// written (replaced whole) when a version of the remote file starts arriving, read when its bytes
// are resumed. None when the file is missing or not in this form.
Status write_partial_validators(const std::filesystem::path& path, const http::Validators& validators);
std::optional<http::Validators> read_partial_validators(const std::filesystem::path& path);

// The size (and validators) of a remote file without fetching it. The probe waits at most
// `timeout` for its reply ("Failed to HEAD {address}: Timeout was reached") and ends at once when
// `stop` is cancelled (an error of kind kProbeStopped).
Result<RemoteFile> probe_remote_size(const http::Client& client, const url::Url& url,
                                     std::optional<rt::Duration> timeout = std::nullopt,
                                     std::optional<rt::CancellationToken> stop = std::nullopt);

struct TransferSettings {
  // How long a size probe waits for its reply.
  rt::Duration probe_timeout = std::chrono::seconds(30);
  // Reachability check i (0..checks-1) waits at most i units, and is followed by a pause of i units.
  rt::Duration retry_unit = std::chrono::seconds(1);
  int reachability_checks = 5;
  int attempts_without_progress = 3;
};

struct BatchOptions {
  download_manager::DownloadManager* manager = nullptr;  // the process-wide one when null
  TransferSettings settings{};
  // Cancelled when nobody can wait for the batch any more (the program's input has ended): a
  // probe still waiting for its reply then ends the start with an error.
  std::optional<rt::CancellationToken> ending{};
  // Asked once every file is listed with the manager, before the first probe: true stops the whole
  // batch (a session paused or cancelled before its files were listed, which the stop could not
  // reach).
  std::function<bool()> stopped{};
};

// Why the first file of a batch that gave up did so (the error of its last attempt).
class BatchFailure {
 public:
  void note(std::string error) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(error);
  }
  std::optional<std::string> first() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

// A started batch: its progress values, one stop for all of its files, and why a file gave up.
struct DownloadBatch {
  rt::Receiver<uint8_t> progress;
  rt::CancellationToken stop;
  std::shared_ptr<const BatchFailure> failure = std::make_shared<BatchFailure>();
};

inline constexpr std::string_view kProbeStopped = "probe_stopped";

inline constexpr uint8_t kBatchDone = 100;
inline constexpr uint8_t kReservedErrorToken = 101;

Result<DownloadBatch> start_download_batch(std::vector<HttpDownloadRequest> requests,
                                                   std::optional<std::string> download_id, const BatchOptions& options = {});
// The batch after the probe: `remote` holds what the probe learnt of each file, in order (a
// request without one is not transferred).
Result<DownloadBatch> start_probed_batch(std::vector<HttpDownloadRequest> requests, std::vector<RemoteFile> remote,
                                         std::optional<std::string> download_id, const BatchOptions& options = {});

// Reachable when a HEAD (a one-byte ranged GET for presigned links) gets a 2xx reply within
// `timeout` (a zero time-out expires at once); a stop ends the check as not reachable.
bool check_url_reachable(const http::Client& client, const url::Url& url, rt::Duration timeout,
                         const rt::CancellationToken& stop);

}  // namespace qel::http_download
