// The S3-compatible client of an artifact endpoint, built anew for every storage operation from
// the endpoint's settings: static credentials (the placeholder "vqlm" for a missing one), the
// region, path-style addressing when asked and for an endpoint whose host is an IP literal,
// otherwise the bucket in the host name; the endpoint address when one is stored, else the
// region's default. Requests are signed with SigV4 and sent through the program's HTTP client with
// their paths as written. Nothing is read from the environment, and no credential is ever logged.
//
// A failure is one of five kinds whose one-line names the storage operations put in their
// messages; `detail` says more, for logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/http/client.h"
#include "qel_dashboard_server/artifacts/sigv4.h"
#include "qel_dashboard_server/objects/artifact.h"

namespace qel::dashboard_server::artifacts {

inline constexpr std::string_view kPlaceholderCredential = "vqlm";

enum class S3ErrorKind { Construct, Timeout, Dispatch, Response, Service };

struct S3Error {
  S3ErrorKind kind = S3ErrorKind::Service;
  std::string detail;
  // "failed to construct request", "request has timed out", "dispatch failure", "response error",
  // "service error".
  std::string text() const;
};

template <class T>
using S3Result = Result<T, S3Error>;

// Time limits of every request: the connection, and no byte moving either way.
struct S3Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds stall{60'000};
};
// The limits clients are built with (process-wide; tests shorten them).
S3Timeouts s3_timeouts();
void set_s3_timeouts(S3Timeouts timeouts);

struct CompletedPart {
  int32_t part_number = 0;
  std::string etag;
};

class S3Client {
 public:
  // Builds the client; cannot fail (a faulty setting surfaces when a request is sent).
  explicit S3Client(const records::ArtifactStorageConfig& config, S3Timeouts timeouts = s3_timeouts());

  S3Result<void> head_bucket() const;
  S3Result<void> create_bucket() const;
  // The upload id of the reply, or none when the reply names none.
  S3Result<std::optional<std::string>> create_multipart_upload(std::string_view key,
                                                               const std::optional<std::string>& content_type) const;
  // The ETag as the store sent it, or none.
  S3Result<std::optional<std::string>> upload_part(std::string_view key, std::string_view upload_id,
                                                   int32_t part_number, std::string body) const;
  S3Result<void> complete_multipart_upload(std::string_view key, std::string_view upload_id,
                                           const std::vector<CompletedPart>& parts) const;
  S3Result<void> abort_multipart_upload(std::string_view key, std::string_view upload_id) const;
  S3Result<void> put_object(std::string_view key, std::string body) const;
  S3Result<void> delete_object(std::string_view key) const;
  // A presigned GET address of the object, signed at `now` and valid for `expires_seconds`.
  S3Result<std::string> presign_get(std::string_view key, uint64_t expires_seconds, uint64_t now) const;

  // The address of the bucket or of one object ("scheme://host[:port]/path"), and the Host header
  // value it is signed with.
  struct Target {
    std::string url_base;  // scheme://host[:port]
    std::string host;      // host[:port] as sent
    std::string path;      // encoded, beginning with "/"
  };
  S3Result<Target> target(std::optional<std::string_view> key) const;

 private:
  S3Result<http::Response> send(http::Method method, std::optional<std::string_view> key, sigv4::Params query,
                                std::string body, http::Headers extra = {}) const;

  records::ArtifactStorageConfig config_;
  sigv4::Credentials credentials_;
  S3Timeouts timeouts_;
  http::Client http_;
};

}  // namespace qel::dashboard_server::artifacts
