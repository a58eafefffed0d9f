/*
 * Runs the request through Client::stream with two callbacks and turns the outcome into a
 * Downloaded or an HttpError. The head callback chooses between appending and replacing, makes its
 * checks and opens the file last; the data callback then writes through OutFile. Both share the
 * locals of Client::download: the size found at the start, the counters in the result, and
 * `failure`, where a callback leaves its reason before answering false. Once the stream returns,
 * the file is closed and that reason goes ahead of the stream's own error.
 */
#include "platform/http/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel::http {

namespace fs = std::filesystem;

namespace {

// Decimal digits only, within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // A product that wrapped past 64 bits no longer divides back to `v`: 18446744073709551616
    // wraps to 0 at its last digit, and 0 / 10 is not 1844674407370955161.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

// "bytes <first>-<last>/<total>": the first byte and the total (none when "*").
struct ContentRange {
  std::optional<uint64_t> first;
  std::optional<uint64_t> total;
};

ContentRange parse_content_range(std::string_view v) {
  ContentRange out;
  if (v.rfind("bytes ", 0) != 0) return out;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.rfind('/');
  if (dash != std::string_view::npos) out.first = parse_u64(v.substr(0, dash));
  if (slash != std::string_view::npos) out.total = parse_u64(v.substr(slash + 1));
  return out;
}

HttpError file_error(ErrorKind kind, const char* what, const fs::path& path, int err) {
  std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(err);
  return {kind, text, text, 0, 0, err};
}

// The open file of one download; closing reports the errors a close can still bring.
class OutFile {
 public:
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int open(const fs::path& path, bool append) {
    // Appending leaves out O_CREAT: if the file vanished since its size was read, the open fails
    // instead of making a file that begins in the middle.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT | O_TRUNC), 0644);
    return fd_ < 0 ? errno : 0;
  }
  int write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A zero return sets no errno, so it is reported as EIO rather than retried without end.
      if (n <= 0) return n < 0 ? errno : EIO;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    // An interrupted close counts as done: Linux has released the descriptor by then, and closing
    // again could hit one that another thread has just opened.
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// A file longer than the download's limit: announced by the reply, or found as the body ran on.
HttpError too_long(uint64_t length, uint64_t limit, bool announced = true) {
  std::string text = announced ? "the reply announces " + std::to_string(length) + " bytes, more than the " +
                                     std::to_string(limit) + " expected"
                               : "the body runs past the " + std::to_string(limit) + " bytes expected";
  return {ErrorKind::TooLarge, text, text, 0, 0, 0};
}

}  // namespace

std::optional<std::string> Validators::if_range() const {
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  if (!last_modified.empty()) return last_modified;
  return std::nullopt;
}

bool Validators::match_if_range(std::string_view sent) const {
  // Without this an empty value would equal a missing Last-Modified, and front() needs a
  // character.
  if (sent.empty()) return false;
  // An entity tag starts with a quote (or W/, which If-Range never carries); anything else is a date.
  const bool tag = sent.front() == '"' || sent.rfind("W/", 0) == 0;
  if (tag) return sent.front() == '"' && etag == sent;
  return last_modified == sent;
}

Validators validators_of(const Headers& headers) {
  Validators v;
  if (auto etag = find_header(headers, "ETag")) v.etag = std::string(*etag);
  if (auto date = find_header(headers, "Last-Modified")) v.last_modified = std::string(*date);
  return v;
}

Result<Downloaded, HttpError> Client::download(Request request, const FileDownload& file) const {
  uint64_t existing = 0;
  if (file.resume) {
    std::error_code ec;
    if (fs::is_regular_file(fs::status(file.path, ec))) existing = fs::file_size(file.path, ec);
    // On an error file_size answers the largest uintmax_t value, which must not become a range
    // start.
    if (ec) existing = 0;
  }
  if (existing > 0) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(existing) + "-"});
    if (file.if_range) request.headers.push_back({"If-Range", *file.if_range});
  }

  Downloaded out;
  OutFile out_file;
  std::optional<HttpError> failure;  // the download's own failure, which stopped the transfer
  BodySink sink;
  sink.on_head = [&](const Response& head) {
    const bool append = existing > 0 && head.status == 206;
    if (append) {
      ContentRange range = parse_content_range(head.header("Content-Range").value_or(""));
      // An absent or unreadable start compares unequal to every number, so it is refused too.
      if (range.first != existing) {
        std::string text = "the reply to a request for the bytes from " + std::to_string(existing) +
                           " on does not start there (Content-Range: " +
                           std::string(head.header("Content-Range").value_or("none")) + ")";
        failure = HttpError{ErrorKind::Protocol, text, text, 0, 0, 0};
        return false;
      }
      if (file.if_range && !validators_of(head.headers).match_if_range(*file.if_range)) {
        const Validators got = validators_of(head.headers);
        std::string text = "the 206 reply to If-Range: " + *file.if_range + " carries " +
                           (got.etag.empty() && got.last_modified.empty()
                                ? std::string("no validator")
                                : "ETag: " + (got.etag.empty() ? std::string("none") : got.etag) +
                                      ", Last-Modified: " +
                                      (got.last_modified.empty() ? std::string("none") : got.last_modified)) +
                           ": the file changed on its server";
        failure = HttpError{ErrorKind::Changed, text, text, 0, 0, 0};
        return false;
      }
      // Content-Length of a 206 counts just the part sent: with 1000 bytes kept of 5000 it says
      // 4000, while Content-Range says 5000.
      out.total = range.total;
    } else if (auto length = head.header("Content-Length")) {
      out.total = parse_u64(*length);
    }
    if (file.limit && out.total && *out.total > *file.limit) {
      failure = too_long(*out.total, *file.limit);
      return false;
    }
    if (file.on_start && !file.on_start(head, append)) {
      failure = HttpError{ErrorKind::Stopped, "the transfer was stopped", "the transfer was stopped", 0, 0, 0};
      return false;
    }
    // Opening comes after every check because a replacing open empties the file at once.
    if (int err = out_file.open(file.path, append)) {
      failure = file_error(ErrorKind::FileOpen, "cannot open", file.path, err);
      return false;
    }
    out.resumed = append;
    // After a 200 to a ranged request the old bytes are gone and must not count towards the limit.
    out.kept = append ? existing : 0;
    return true;
  };
  sink.on_data = [&](std::string_view bytes) {
    bool over = false;
    if (file.limit) {
      // The min keeps the subtraction from wrapping when the kept bytes already exceed the limit.
      // With a limit of 100, 60 kept and 30 received, the room is 10: a piece of 25 is cut to 10
      // bytes, written, and then the transfer stops.
      const uint64_t room = *file.limit - std::min(*file.limit, out.kept + out.received);
      if (bytes.size() > room) {
        failure = too_long(out.kept + out.received + bytes.size(), *file.limit, false);
        bytes = bytes.substr(0, static_cast<size_t>(room));
        over = true;
      }
    }
    if (int err = out_file.write(bytes)) {
      failure = file_error(ErrorKind::FileWrite, "cannot write", file.path, err);
      return false;
    }
    out.received += bytes.size();
    // `failure` stays empty when `progress` answers false within the limit, so the caller gets the
    // stream's own error.
    const bool go_on = !file.progress || file.progress(DownloadProgress{out.kept, out.received, out.total});
    return go_on && !over;
  };

  auto reply = stream(request, sink);
  // Some file systems report a failed write only at close, so a complete transfer can still fail
  // here; an earlier `failure` is kept.
  if (int err = out_file.close(); err && !failure) failure = file_error(ErrorKind::FileWrite, "cannot write", file.path, err);
  if (failure) {
    if (!reply.ok()) {
      failure->status = reply.error().status;
      failure->body_bytes = reply.error().body_bytes;
    } else {
      failure->status = reply->status;
    }
    return Err(std::move(*failure));
  }
  if (!reply.ok()) return Err(std::move(reply).error());
  out.response = std::move(reply).value();
  out.validators = validators_of(out.response.headers);
  return out;
}

}  // namespace qel::http
