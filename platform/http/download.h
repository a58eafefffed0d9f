// Downloads into a file that resume from the bytes already in it.
//
//   http::FileDownload file{.path = part, .if_range = stored.if_range(),
//                           .progress = [&](const http::DownloadProgress& p) { return report(p); }};
//   auto got = client.download({.url = url}, file);
//   if (!got) ...                                  // transport failure; the file keeps what arrived
//   else if (!got->response.success()) ...         // the reply's status; the file was not touched
//   else store(got->validators);                   // got->resumed: 206, appended to got->kept bytes
//
// Rules:
// - With `resume` and a non-empty file, the request carries "Range: bytes=<file length>-", and
//   "If-Range: <validator>" when one is given (an ETag or an HTTP date from an earlier reply): a
//   server whose file changed then answers 200 with the whole file instead of 206.
// - The file is opened only once a 2xx reply arrives: 206 appends to it (after checking that the
//   reply starts where the file ends), any other 2xx replaces its content. A reply outside 2xx
//   leaves it untouched.
// - A 206 to an If-Range is appended only when it carries the validator that was sent: the same
//   strong ETag, or the same Last-Modified date when the date was sent. A server that ignores
//   If-Range and sends the bytes of another version (another ETag, a weak W/"A" for "A", another
//   date, no validator at all) fails the call with kind Changed, the file untouched: the caller
//   starts again without a range.
// - Every piece is written before the next is read; a stopped or failed transfer leaves the file
//   with every byte received so far (up to its limit), so a later call resumes from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/client.h"

namespace qel::http {

// What identifies the version of a file on its server.
struct Validators {
  std::string etag;           // as sent, quotes included; empty when none
  std::string last_modified;  // an HTTP date as sent; empty when none

  // The If-Range value of a later resume: the ETag unless it is weak (weak ones may not be used
  // for ranges), otherwise the date; none when neither qualifies.
  std::optional<std::string> if_range() const;
  // True when these (of a 206) prove the version that `if_range` named: the same strong ETag,
  // byte for byte, or the same date.
  bool match_if_range(std::string_view if_range) const;
};
Validators validators_of(const Headers& headers);

struct DownloadProgress {
  uint64_t kept = 0;                // bytes of the file kept from before (0 unless resumed)
  uint64_t received = 0;            // body bytes written by this call so far
  std::optional<uint64_t> total{};  // the whole file's length, when the reply said
};

struct FileDownload {
  std::filesystem::path path{};
  bool resume = true;                  // continue after the bytes the file holds
  std::optional<std::string> if_range{};  // sent with the range (see Validators::if_range)
  // The file never grows past this length: a reply that announces a longer file fails before the
  // file is touched, and a body that runs past it is cut there, the bytes beyond never written
  // (kind TooLarge both times).
  std::optional<uint64_t> limit{};
  // With the 2xx reply, before the file is opened: `append` when the body continues the bytes
  // the file holds, else it replaces them. False stops the transfer (kind Stopped) with the file
  // untouched.
  std::function<bool(const Response& head, bool append)> on_start{};
  // After every piece written; false stops the transfer (kind Stopped).
  std::function<bool(const DownloadProgress&)> progress{};
};

struct Downloaded {
  Response response;              // status and headers; body only for a reply outside 2xx
  bool resumed = false;           // 206: the body was appended to `kept` bytes
  uint64_t kept = 0;
  uint64_t received = 0;
  std::optional<uint64_t> total;  // the whole file's length, when the reply said
  Validators validators;          // of this reply, for the next resume
};

}  // namespace qel::http
