#include "src/download_manager/http_download.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <atomic>
#include <memory>
#include <set>

#include "common/files.h"
#include "common/footprint.h"
#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"
#include "platform/http/download.h"
#include "platform/http/status.h"
#include "platform/runtime/task.h"
#include "platform/runtime/turns.h"
#include "src/download_manager/download_manager.h"

namespace qel::http_download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ponterra_lib::http_download";
constexpr long kMaxRedirects = 10;
// Two header lines; anything longer is not a validator file of this program.
constexpr uint64_t kValidatorFileLimit = 64 * 1024;

// Visible ASCII and tabs only.
bool plain_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// "404 Not Found", or the number alone for a status without a standard phrase.
std::string status_text(long status) {
  const char* phrase = http::reason_phrase(static_cast<int>(status));
  return phrase ? fmt::format("{} {}", status, phrase) : std::to_string(status);
}

uint8_t percent_of(uint64_t bytes, uint64_t total) {
  const unsigned __int128 pct = static_cast<unsigned __int128>(bytes) * 100 / total;
  return static_cast<uint8_t>(pct > 99 ? 99 : pct);
}

http::Request get_request(const url::Url& url) {
  http::Request r;
  r.url = url.href();
  r.redirects.max = kMaxRedirects;
  return r;
}

// What every file task of one batch shares.
struct Batch {
  http::Client client;
  download_manager::DownloadManager* manager = nullptr;
  TransferSettings settings;
  std::optional<std::string> download_id;
  rt::Sender<uint8_t> progress;
  rt::CancellationToken stop;
  uint64_t total_bytes = 0;
  std::atomic<uint64_t> downloaded_bytes{0};
  std::atomic<bool> batch_failed{false};
  // A file ended neither in place nor given up: it was stopped, and the batch is not complete.
  std::atomic<bool> file_stopped{false};
  std::atomic<bool> reader_gone{false};
  std::shared_ptr<BatchFailure> failure;

  // Waits for room; once the reader is gone nothing more is sent, and the files go on.
  void send(uint8_t value) {
    if (reader_gone.load()) return;
    if (!progress.send(value).ok()) reader_gone = true;
  }
};

enum class AttemptEnd { Done, Stopped, Failed, Changed };
struct Attempt {
  AttemptEnd end = AttemptEnd::Failed;
  std::string error;
  uint64_t reached = 0;  // bytes in the temporary file at the attempt's end
};

class FileTask {
 public:
  FileTask(std::shared_ptr<Batch> batch, HttpDownloadRequest request, RemoteFile remote,
           download_manager::OutputClaim claim, rt::CancellationToken stop,
           download_manager::TransferRegistration probe_registration)
      : batch_(std::move(batch)),
        claim_(std::move(claim)),
        probe_registration_(std::move(probe_registration)),
        request_(std::move(request)),
        file_name_(file_name_of(request_.output_path)),
        key_(batch_->download_id.value_or(file_name_)),
        temp_(download_manager::partial_download_path(request_.output_path)),
        validator_(partial_validator_path(temp_)),
        temp_text_(display_path(temp_)),
        output_text_(display_path(request_.output_path)),
        expected_(remote.size),
        probed_(std::move(remote.validators)),
        stop_(std::move(stop)) {}

  void run() {
    if (!run_once()) batch_->file_stopped = true;
    claim_.release();
    probe_registration_.end();
    batch_.reset();  // the batch's progress channel closes once every task let go of it
  }

 private:
  // False when the file was stopped before it was in place (a file that gave up is the batch's
  // failure instead).
  bool run_once() {
    if (stop_.is_cancelled()) {
      QEL_DEBUG(kLog, "Download stopped for temporary file {}", temp_text_);
      return false;
    }
    if (already_in_place()) return true;
    auto registration = batch_->manager->register_transfer(key_, file_name_, temp_, stop_);
    probe_registration_.end();  // this file's own registration has taken over
    const bool ended = transfer_until_done();
    // The files are let go before the registration ends: a stop with deletion waits for the
    // latter and then deletes only what nobody holds.
    claim_.release();
    return ended;
  }

  // False when stopped; true once in place or given up.
  bool transfer_until_done() {
    int idle_attempts = 0;
    while (true) {
      Attempt a = attempt();
      if (a.end == AttemptEnd::Done) {
        batch_->manager->forget_partial(key_, temp_);
        return true;
      }
      if (a.end == AttemptEnd::Stopped || stop_.is_cancelled()) {
        QEL_DEBUG(kLog, "Download stopped for temporary file {}", temp_text_);
        return false;
      }
      QEL_ERROR(kLog, "Download failed: {}", a.error);
      last_error_ = a.error;
      // Progress is a temporary file longer than ever before: a server that cuts every reply and
      // ignores ranges brings none.
      idle_attempts = a.reached > longest_ ? 0 : idle_attempts + 1;
      longest_ = std::max(longest_, a.reached);
      if (idle_attempts >= batch_->settings.attempts_without_progress) break;
      auto checked = reachable_again();
      if (!checked) return false;  // stopped
      if (!*checked) break;
    }
    QEL_DEBUG(kLog, "Sending reserved error token (101)");
    batch_->failure->note(last_error_);
    batch_->batch_failed = true;
    batch_->send(kReservedErrorToken);
    return true;
  }

  // The target is there with the announced size: counted at once, nothing fetched.
  bool already_in_place() {
    if (!expected_) return false;
    std::error_code ec;
    auto st = fs::symlink_status(request_.output_path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const uint64_t size = fs::file_size(request_.output_path, ec);
    if (ec || size != *expected_) return false;
    QEL_DEBUG(kLog, "File {} already exists with correct size {}, skipping download", output_text_, size);
    const uint8_t pct = account(size);
    if (batch_->total_bytes > 0) batch_->send(pct);
    return true;
  }

  // Makes `bytes` this file's share of the batch counter; answers the batch's percentage.
  uint8_t account(uint64_t bytes) {
    if (!expected_ || batch_->total_bytes == 0) return last_percent_;
    const uint64_t delta = bytes - counted_;  // wraps for a file that started again: a subtraction
    counted_ = bytes;
    const uint64_t now = batch_->downloaded_bytes.fetch_add(delta) + delta;
    return percent_of(now, batch_->total_bytes);
  }

  void report(uint64_t bytes) {
    const uint8_t pct = account(bytes);
    if (batch_->total_bytes > 0 && pct > last_percent_) {
      last_percent_ = pct;
      batch_->send(pct);
    }
  }

  Attempt failed(std::string error, uint64_t reached = 0) { return {AttemptEnd::Failed, std::move(error), reached}; }

  Attempt attempt() {
    const fs::path parent = request_.output_path.parent_path();
    if (parent.empty()) return failed("no parent folder");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return failed(ec.message());
    Attempt a = transfer(/*from_zero=*/false);
    if (a.end != AttemptEnd::Changed) return a;
    // The server sent the bytes of another version than the one on disk (it ignored If-Range):
    // they are never appended. The old bytes go and the file starts again at once, without Range.
    QEL_WARN(kLog, "{}; discarding temporary file {} and starting again", a.error, temp_text_);
    discard_partial();
    return transfer(/*from_zero=*/true);
  }

  void discard_partial() {
    std::error_code ec;
    fs::remove(temp_, ec);
    fs::remove(validator_, ec);
  }

  Attempt transfer(bool from_zero) {
    std::error_code ec;
    uint64_t existing = 0;
    if (!from_zero && fs::is_regular_file(fs::status(temp_, ec))) {
      existing = fs::file_size(temp_, ec);
      if (ec) existing = 0;
      QEL_DEBUG(kLog, "Temporary file {} already exists with size {}", temp_text_, existing);
    }
    last_percent_ = batch_->total_bytes ? percent_of(batch_->downloaded_bytes.load(), batch_->total_bytes) : 0;

    http::FileDownload file;
    file.path = temp_;
    file.limit = expected_;
    file.resume = !from_zero;
    // Bytes on disk are resumed only as the version they came from: If-Range carries the
    // validator stored with them, and a server whose file changed answers 200. Without a stored
    // validator (a file from an older program, or a server that sent neither ETag nor
    // Last-Modified, whose stored values are empty) or with only a weak one, nothing proves the
    // version, so the file starts again.
    if (existing > 0) {
      const auto stored = read_partial_validators(validator_);
      file.if_range = stored ? stored->if_range() : std::nullopt;
      if (!file.if_range) {
        QEL_DEBUG(kLog, "No usable validator stored for temporary file {}; starting again", temp_text_);
        file.resume = false;
        existing = 0;
      } else if (!probe_compared_ && probe_shows_change(*stored, probed_)) {
        // Bytes kept from before this run, of a version the probe shows is gone: no Range is
        // sent for them, whatever a server would answer to it.
        QEL_INFO(kLog, "{} changed since temporary file {} was written; starting it again", loggable(request_.url),
                 temp_text_);
        discard_partial();
        file.resume = false;
        file.if_range.reset();
        existing = 0;
      }
    }
    // Later attempts resume bytes this run wrote, of the version their own reply named.
    probe_compared_ = true;
    file.on_start = [&](const http::Response& head, bool append) {
      if (append) return true;
      // A new version starts: its validator goes to disk before its first byte.
      if (auto stored = write_partial_validators(validator_, http::validators_of(head.headers)); !stored.ok()) {
        QEL_WARN(kLog, "Could not store the validator of {}: {}", temp_text_, stored.error().message);
        std::error_code ignored;
        fs::remove(validator_, ignored);
      }
      return true;
    };

    uint64_t written = existing;  // bytes in the temporary file
    bool started = false;
    file.progress = [&](const http::DownloadProgress& p) {
      if (!started) {
        started = true;
        if (p.kept > 0) {
          QEL_DEBUG(kLog, "Resuming download for temporary file {} at url {}", temp_text_, loggable(request_.url));
        } else {
          QEL_DEBUG(kLog, "Starting fresh download to temporary file {}", temp_text_);
        }
      }
      written = p.kept + p.received;
      report(written);
      return true;
    };
    http::Request req = get_request(request_.url);
    req.cancel = stop_;
    auto got = batch_->client.download(req, file);
    if (!got.ok()) {
      const http::HttpError& e = got.error();
      if (e.kind == http::ErrorKind::Cancelled) return {AttemptEnd::Stopped, {}, written};
      if (e.kind == http::ErrorKind::Changed) return {AttemptEnd::Changed, e.message, written};
      if (e.kind == http::ErrorKind::TooLarge) {
        return failed(fmt::format("{} sent more than the {} bytes it announced for {}", loggable(request_.url),
                                  expected_.value_or(0), temp_text_),
                      written);
      }
      if (e.kind == http::ErrorKind::FileOpen) {
        const std::error_code cause(e.os_error, std::generic_category());
        auto context = existing > 0 && e.status == 206 ? app::utils::open_temp_append_error(temp_, cause)
                                                       : app::utils::create_temp_error(temp_, cause);
        return failed(context.full_report(), written);
      }
      return failed(fmt::format("Failed to download {}: {}", loggable(request_.url), e.message), written);
    }
    if (got->response.status == 416) {
      if (!whole_after_416(existing, got->response)) return refused_range(existing);
      report(existing);
    } else if (!got->response.success()) {
      return failed(fmt::format("Failed to download {}: {}", loggable(request_.url), status_text(got->response.status)));
    } else if (!started) {
      report(got->kept);  // an empty body
    }
    return finish(written);
  }

  // A 416 to "bytes=<existing>-" means the temporary file holds the whole file when its length is
  // the size the server gave.
  bool whole_after_416(uint64_t existing, const http::Response& reply) const {
    if (existing == 0) return false;
    if (expected_) return existing == *expected_;
    return content_range_total(reply.headers) == existing;
  }

  Attempt refused_range(uint64_t existing) {
    if (discarded_) {
      return failed(fmt::format("The server refused to resume {} at byte {} (416 Range Not Satisfiable)", temp_text_, existing));
    }
    discarded_ = true;
    discard_partial();
    return failed(fmt::format(
        "The server refused to resume {} at byte {} (416 Range Not Satisfiable); the temporary file was discarded",
        temp_text_, existing));
  }

  Attempt finish(uint64_t written) {
    std::error_code ec;
    auto st = fs::status(temp_, ec);
    if (ec) return failed(fmt::format("temporary file metadata error: {}", ec.message()), written);
    const uint64_t temp_size = fs::is_regular_file(st) ? fs::file_size(temp_, ec) : 0;
    if (!fs::is_regular_file(st) || (expected_ && temp_size != *expected_)) {
      return failed(fmt::format("Downloaded temporary file size ({}) doesn't match expected size ({}) for {}", temp_size,
                                expected_.value_or(0), temp_text_),
                    written);
    }
    // One step: an older file at the target stays until the new one replaces it.
    footprint::touch_file(request_.output_path, footprint::Access::Write);
    fs::rename(temp_, request_.output_path, ec);
    if (ec) {
      return failed(
          fmt::format("Failed to rename temporary file {} to {}: {}", temp_text_, output_text_, ec.message()),
          written);
    }
    fs::remove(validator_, ec);
    st = fs::status(request_.output_path, ec);
    if (ec) return failed(fmt::format("metadata error: {}", ec.message()), written);
    if (!fs::is_regular_file(st)) return failed(fmt::format("path is not file: {}", output_text_), written);
    const uint64_t size = fs::file_size(request_.output_path, ec);
    if (expected_ && size != *expected_) {
      return failed(fmt::format("Downloaded file size ({}) doesn't match expected size ({}) for {}", size, *expected_,
                                output_text_),
                    written);
    }
    QEL_DEBUG(kLog, "Download verification successful: {} bytes downloaded for {}", size, output_text_);
    return {AttemptEnd::Done, {}, written};
  }

  // True: try again; false: the address stayed unreachable; none: stopped meanwhile.
  std::optional<bool> reachable_again() {
    const int checks = batch_->settings.reachability_checks;
    for (int i = 0; i < checks; ++i) {
      const rt::Duration wait = batch_->settings.retry_unit * i;
      if (check_url_reachable(batch_->client, request_.url, wait, stop_)) return true;
      if (stop_.is_cancelled()) return std::nullopt;
      QEL_ERROR(kLog, "HEAD request failed. Trying {} more times...", checks - i);
      if (i > 0 && !rt::sleep_for(wait, stop_).ok()) return std::nullopt;
    }
    return false;
  }

  std::shared_ptr<Batch> batch_;
  download_manager::OutputClaim claim_;  // the output, temporary and validator paths, held while running
  // Listed while the size was asked, until the file's own registration replaces it.
  download_manager::TransferRegistration probe_registration_;
  HttpDownloadRequest request_;
  std::string file_name_;
  std::string key_;
  fs::path temp_;
  fs::path validator_;
  std::string temp_text_;    // the paths as error texts and logs show them
  std::string output_text_;
  std::optional<uint64_t> expected_;
  http::Validators probed_;  // what the probe saw of the remote file's version
  bool probe_compared_ = false;
  rt::CancellationToken stop_;
  std::string last_error_;  // of the latest failed attempt
  uint64_t counted_ = 0;      // this file's share of downloaded_bytes
  uint64_t longest_ = 0;      // the longest the temporary file has been
  uint8_t last_percent_ = 0;  // of the current attempt
  bool discarded_ = false;    // the temporary file was thrown away after a 416 once
};

// What a batch holds for each of its files from its start: the claim of the file's paths, made
// with the file's own stop signal (a child of the batch's stop).
struct FileClaims {
  rt::CancellationToken stop;
  // Each file listed with the manager while its size is asked (empty for a batch started probed);
  // declared before the claims, so that a batch that does not start lets go of its files first.
  std::vector<download_manager::TransferRegistration> probes;
  std::vector<download_manager::OutputClaim> claims;
  std::vector<rt::CancellationToken> file_stops;
};

void run_download_batch(std::shared_ptr<Batch> batch, std::vector<HttpDownloadRequest> requests,
                        std::vector<RemoteFile> remote, FileClaims held) {
  std::vector<rt::JoinHandle<void>> tasks;
  const size_t n = std::min(requests.size(), remote.size());
  for (size_t i = 0; i < n; ++i) {
    download_manager::TransferRegistration probe;
    if (i < held.probes.size()) probe = std::move(held.probes[i]);
    auto task = std::make_shared<FileTask>(batch, std::move(requests[i]), std::move(remote[i]),
                                           std::move(held.claims[i]), held.file_stops[i], std::move(probe));
    tasks.push_back(rt::spawn([task] { task->run(); }));
  }
  held.claims.clear();  // of requests that are not transferred
  held.probes.clear();
  for (auto& t : tasks) (void)t.join();
  // 100 only when every file is in place: not after a file gave up, nor after one was stopped.
  if (!batch->batch_failed.load() && !batch->file_stopped.load()) batch->send(kBatchDone);
}

}  // namespace

fs::path partial_validator_path(const fs::path& temp_path) {
  fs::path out = temp_path;
  out += ".validator";
  return out;
}

Status write_partial_validators(const fs::path& path, const http::Validators& v) {
  // Header values never hold a line break (the client keeps each header on one line). Replaced
  // whole: a reader, or the next start after a kill, finds the old validator or the new one.
  return files::replace_file(path, "ETag: " + v.etag + "\nLast-Modified: " + v.last_modified + "\n");
}

std::optional<http::Validators> read_partial_validators(const fs::path& path) {
  auto text = files::read_regular_file(path, kValidatorFileLimit);
  if (!text.ok()) return std::nullopt;
  std::string_view rest = *text;
  auto line = [&]() -> std::optional<std::string_view> {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return l;
  };
  auto first = line();
  auto second = line();
  constexpr std::string_view kEtag = "ETag: ", kDate = "Last-Modified: ";
  if (!first || !second || !first->starts_with(kEtag) || !second->starts_with(kDate)) return std::nullopt;
  return http::Validators{std::string(first->substr(kEtag.size())), std::string(second->substr(kDate.size()))};
}

std::string display_path(const fs::path& path) { return unicode::to_valid_utf8(path.native()); }

std::string file_name_of(const fs::path& path) {
  if (!path.has_filename()) return "unknown";
  std::string name = path.filename().string();
  return unicode::is_valid_utf8(name) ? name : "unknown";
}

std::optional<uint64_t> content_length(const http::Headers& headers) {
  auto v = http::find_header(headers, "Content-Length");
  if (!v || !plain_header_text(*v)) return std::nullopt;
  return parse_length(*v);
}

std::optional<uint64_t> content_range_total(const http::Headers& headers) {
  auto v = http::find_header(headers, "Content-Range");
  if (!v || !plain_header_text(*v)) return std::nullopt;
  size_t slash = v->rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_length(v->substr(slash + 1));
}

bool is_presigned_s3_url(const url::Url& url) {
  if (!url.query()) return false;
  std::string_view query = *url.query();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::string name(pair.substr(0, pair.find('=')));
    for (char& c : name) {
      if (c == '+') c = ' ';
    }
    if (url::percent_decode(name) == "X-Amz-Signature") return true;
  }
  return false;
}

std::string loggable(const url::Url& url) {
  std::string text = url.href();
  if (size_t at = text.find('?'); at != std::string::npos && url.query()) text.erase(at, 1 + url.query()->size());
  return text;
}

bool probe_shows_change(const http::Validators& stored, const http::Validators& probed) {
  const bool etag = !stored.etag.empty() && !probed.etag.empty() && stored.etag != probed.etag;
  const bool date =
      !stored.last_modified.empty() && !probed.last_modified.empty() && stored.last_modified != probed.last_modified;
  return etag || date;
}

Result<RemoteFile> probe_remote_size(const http::Client& client, const url::Url& url,
                                     std::optional<rt::Duration> timeout, std::optional<rt::CancellationToken> stop) {
  RemoteFile out;
  http::Request req = get_request(url);
  req.timeouts.total = timeout;
  req.cancel = stop;
  auto stopped = [&](const http::HttpError& e) { return e.kind == http::ErrorKind::Cancelled; };
  if (is_presigned_s3_url(url)) {
    req.headers.push_back({"Range", "bytes=0-0"});
    http::Response head;
    http::BodySink sink;
    sink.on_head = [&](const http::Response& r) {
      head = r;
      return false;  // the body is not read
    };
    auto reply = client.stream(req, sink);
    if (reply.ok()) head = std::move(*reply);
    if (!reply.ok() && head.status == 0) {
      if (stopped(reply.error())) return Err("stopped", std::string(kProbeStopped));
      return Err(fmt::format("Failed to probe {} with GET range: {}", url.href(), reply.error().message));
    }
    if (!head.success()) {
      return Err(fmt::format("Failed to probe {} with GET range: {}", url.href(), status_text(head.status)));
    }
    out.size = content_range_total(head.headers);
    if (!out.size) out.size = content_length(head.headers);
    if (!out.size) return Err(fmt::format("Failed to determine content length for {}", url.href()));
    out.validators = http::validators_of(head.headers);
    return out;
  }
  req.method = http::Method::Head;
  // A request that gets no answer names the address too, as a refusing status does.
  auto reply = client.send(req);
  if (!reply.ok()) {
    if (stopped(reply.error())) return Err("stopped", std::string(kProbeStopped));
    return Err(fmt::format("Failed to HEAD {}: {}", url.href(), reply.error().message));
  }
  if (!reply->success()) return Err(fmt::format("Failed to HEAD {}: {}", url.href(), status_text(reply->status)));
  out.size = content_length(reply->headers);
  out.validators = http::validators_of(reply->headers);
  return out;
}

bool check_url_reachable(const http::Client& client, const url::Url& url, rt::Duration timeout,
                         const rt::CancellationToken& stop) {
  http::Request req = get_request(url);
  req.timeouts.total = timeout;
  req.cancel = stop;
  if (!is_presigned_s3_url(url)) {
    req.method = http::Method::Head;
    auto reply = client.send(req);
    return reply.ok() && reply->success();
  }
  req.headers.push_back({"Range", "bytes=0-0"});
  long status = 0;
  http::BodySink sink;
  sink.on_head = [&](const http::Response& r) {
    status = r.status;
    return false;
  };
  auto reply = client.stream(req, sink);
  if (reply.ok()) status = reply->status;
  return status >= 200 && status <= 299;
}

namespace {

// The output paths of a batch, checked before anything is sent.
Status check_outputs(const std::vector<HttpDownloadRequest>& requests) {
  std::set<fs::path> seen;
  for (const auto& r : requests) {
    const std::string text = r.output_path.string();
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) return Err("invalid output file (control character): " + json::debug_quoted(text));
    }
    const fs::path name = r.output_path.filename();
    if (name.empty() || name == "." || name == "..") return Err("output file names no file: " + json::debug_quoted(text));
    if (!seen.insert(r.output_path.lexically_normal()).second) {
      return Err("duplicate output file: " + display_path(r.output_path));
    }
  }
  // Nor is one entry's output another's temporary file or its validator.
  for (const auto& r : requests) {
    const fs::path temp = download_manager::partial_download_path(r.output_path);
    for (const fs::path& own : {temp, partial_validator_path(temp)}) {
      if (seen.count(own.lexically_normal())) return Err("output file is another output's temporary file: " + display_path(own));
    }
  }
  return Ok();
}

download_manager::DownloadManager& manager_of(const BatchOptions& options) {
  return options.manager ? *options.manager : download_manager::download_manager();
}

// Every file of the batch claimed, in order, or the refusal of the first one another transfer
// writes (nothing held then).
Result<FileClaims> claim_outputs(const std::vector<HttpDownloadRequest>& requests,
                                 const std::optional<std::string>& download_id, const BatchOptions& options) {
  FileClaims held;
  for (const auto& r : requests) {
    held.file_stops.push_back(held.stop.child());
    QEL_TRY(download_manager::OutputClaim claim,
            manager_of(options).claim_output(r.output_path, held.file_stops.back(), download_id));
    held.claims.push_back(std::move(claim));
  }
  return held;
}

DownloadBatch spawn_batch(std::shared_ptr<Batch> batch, std::vector<HttpDownloadRequest> requests,
                          std::vector<RemoteFile> remote, FileClaims held, const BatchOptions& options) {
  auto [tx, rx] = rt::channel<uint8_t>(1);
  auto failure = std::make_shared<BatchFailure>();
  DownloadBatch out{rx, held.stop, failure};
  batch->failure = failure;
  if (requests.empty()) {
    (void)tx.try_send(kBatchDone);
    return out;
  }
  batch->manager = &manager_of(options);
  batch->settings = options.settings;
  batch->stop = out.stop;
  batch->progress = std::move(tx);
  for (size_t i = 0; i < std::min(requests.size(), remote.size()); ++i) batch->total_bytes += remote[i].size.value_or(0);
  (void)rt::spawn([batch, requests = std::move(requests), remote = std::move(remote),
                   held = std::move(held)]() mutable {
    run_download_batch(std::move(batch), std::move(requests), std::move(remote), std::move(held));
  });
  return out;
}

}  // namespace

Result<DownloadBatch> start_download_batch(std::vector<HttpDownloadRequest> requests,
                                           std::optional<std::string> download_id, const BatchOptions& options) {
  QEL_TRY_VOID(check_outputs(requests));
  // Before anything is sent: a file that another transfer writes is not shared.
  QEL_TRY(FileClaims held, claim_outputs(requests, download_id, options));
  auto batch = std::make_shared<Batch>();
  batch->download_id = download_id;
  // Every file is listed before the first probe, so that a stop (a pause, a cancel, stop_download
  // of its file name) reaches it while its size is asked; a file stopped then is not fetched.
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string name = file_name_of(requests[i].output_path);
    held.probes.push_back(manager_of(options).register_transfer(
        download_id.value_or(name), name, download_manager::partial_download_path(requests[i].output_path),
        held.file_stops[i], /*remember_partial=*/false));
  }
  // From here a stop of one of the files finds it: a call that holds their names until its
  // transfers are listed (http_download_command) lets the stops sent after it go on.
  rt::in_line(download_manager::kDownloadFileThing);
  if (options.stopped && options.stopped()) held.stop.cancel();
  std::vector<RemoteFile> remote;
  for (size_t i = 0; i < requests.size(); ++i) {
    const url::Url& address = requests[i].url;
    const rt::CancellationToken probe_stop = held.file_stops[i].child();
    std::optional<rt::CancelRegistration> ending;
    if (options.ending) ending.emplace(options.ending->on_cancel([probe_stop] { probe_stop.cancel(); }));
    auto file = probe_remote_size(batch->client, address, options.settings.probe_timeout, probe_stop);
    if (file.ok()) {
      remote.push_back(std::move(*file));
      continue;
    }
    if (file.error().kind == kProbeStopped && !held.file_stops[i].is_cancelled()) {
      return Err(fmt::format("Stopped while asking {} for its size: the program is ending", address.href()));
    }
    if (file.error().kind == kProbeStopped) {
      QEL_DEBUG(kLog, "Download stopped for {} while its size was asked", display_path(requests[i].output_path));
      remote.push_back(RemoteFile{});  // its task ends at once: its stop is set
      continue;
    }
    QEL_WARN(kLog, "{}", file.error().message);
    return Err(std::move(file).error());
  }
  return spawn_batch(std::move(batch), std::move(requests), std::move(remote), std::move(held), options);
}

Result<DownloadBatch> start_probed_batch(std::vector<HttpDownloadRequest> requests, std::vector<RemoteFile> remote,
                                         std::optional<std::string> download_id, const BatchOptions& options) {
  QEL_TRY(FileClaims held, claim_outputs(requests, download_id, options));
  auto batch = std::make_shared<Batch>();
  batch->download_id = std::move(download_id);
  return spawn_batch(std::move(batch), std::move(requests), std::move(remote), std::move(held), options);
}

}  // namespace qel::http_download
