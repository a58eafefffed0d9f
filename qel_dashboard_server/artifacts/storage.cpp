/*
 * Carries out artifact storage operations against either a local store or an S3 endpoint, chosen
 * per call by is_local(config). The S3 branches build a short-lived S3Client, and failures become
 * internal RPC errors carrying the short error text, while the longer detail goes to the log where
 * one is written. An upload begins with create_multipart_upload, whose id is passed to the later
 * calls. It then takes parts and ends with complete_multipart_upload, or with
 * complete_empty_upload when there is no data. No state is held here between calls.
 */
#include "qel_dashboard_server/artifacts/storage.h"

#include <ctime>

#include "common/log.h"
#include "common/unicode.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/local_storage.h"

namespace qel::dashboard_server::artifacts {

namespace {

constexpr std::string_view kTarget = "qel_dashboard_server_lib::artifacts";

// For log lines only: an absent value prints None, which keeps it distinct from an empty string
// inside Some(...).
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + unicode::debug_quoted(*v) + ")" : "None";
}

}  // namespace

// For S3, makes sure the bucket is there before opening the upload: head, then create if that
// fails, then head again if creating fails too. Only when all three fail is the bucket step an
// error, so a store that refuses one of these requests can still be used.
Result<std::string, RpcStatus> create_multipart_upload(const ArtifactStorageConfig& config,
                                                       std::string_view object_key,
                                                       const std::optional<std::string>& content_type) {
  if (is_local(config)) return create_local_upload(object_key);
  S3Client client(config);
  const std::string& bucket = config.bucket;
  // Credentials appear only as present or absent, never by value; keep it so when adding fields.
  QEL_DEBUG(kTarget,
            "checking artifact storage bucket bucket={} endpoint={} region={} path_style={} public_base_url={} "
            "key_prefix={} has_access_key_id={} has_secret_access_key={}",
            bucket, debug_optional(config.endpoint), config.region, config.path_style, config.public_base_url,
            config.key_prefix, config.access_key_id.has_value(), config.secret_access_key.has_value());
  if (auto head = client.head_bucket(); head.ok()) {
    QEL_DEBUG(kTarget, "artifact storage bucket exists bucket={}", bucket);
  } else {
    QEL_WARN(kTarget, "artifact storage bucket head request failed; trying create_bucket bucket={} error={} error_debug={}",
             bucket, head.error().text(), head.error().detail);
    if (auto created = client.create_bucket(); created.ok()) {
      QEL_DEBUG(kTarget, "created artifact storage bucket bucket={}", bucket);
    } else {
      QEL_ERROR(kTarget, "artifact storage bucket create request failed bucket={} error={} error_debug={}", bucket,
                created.error().text(), created.error().detail);
      // Creation can fail because the bucket already exists, for instance when another upload
      // created it after the first check. A second head settles that, and if it fails too, the
      // creation error is the one reported.
      if (!client.head_bucket().ok()) {
        return Err(internal_error("Failed to create artifact storage bucket " + bucket + ": " + created.error().text()));
      }
      QEL_DEBUG(kTarget, "artifact storage bucket exists after failed create request bucket={}", bucket);
    }
  }
  QEL_DEBUG(kTarget, "creating artifact multipart upload bucket={} object_key={} content_type={}", bucket, object_key,
            debug_optional(content_type));
  std::optional<std::string> sent_type;
  // A blank content type is treated as not given, so no Content-Type header is sent for it.
  if (content_type && !unicode::is_blank(*content_type)) sent_type = content_type;
  auto upload = client.create_multipart_upload(object_key, sent_type);
  if (!upload.ok()) {
    QEL_ERROR(kTarget, "artifact multipart upload create request failed bucket={} object_key={} error={} error_debug={}",
              bucket, object_key, upload.error().text(), upload.error().detail);
    return Err(internal_error("Failed to create artifact upload: " + upload.error().text()));
  }
  // The request succeeded but the reply held no id. The outer Result was checked above; this tests
  // the optional inside it, and the return below unwraps both.
  if (!*upload) return Err(internal_error("S3 did not return a multipart upload id"));
  return **upload;
}

// On S3 the returned string is the part's ETag, which the caller must keep with the part number
// for complete_multipart_upload. A reply without one is an error here, since the part could not be
// listed at completion.
Result<std::string, RpcStatus> upload_part(const ArtifactStorageConfig& config, std::string_view object_key,
                                           std::string_view upload_id, int32_t part_number, std::string data) {
  if (is_local(config)) return append_local_chunk(object_key, upload_id, part_number, data);
  auto etag = S3Client(config).upload_part(object_key, upload_id, part_number, std::move(data));
  if (!etag.ok()) {
    return Err(internal_error("Failed to upload artifact part " + std::to_string(part_number) + ": " +
                              etag.error().text()));
  }
  if (!*etag) return Err(internal_error("S3 did not return an ETag for the uploaded part"));
  return **etag;
}

Result<void, RpcStatus> complete_multipart_upload(const ArtifactStorageConfig& config, std::string_view object_key,
                                                  std::string_view upload_id, const std::vector<CompletedPart>& parts) {
  // The local store is not given the parts list; the key and upload id are all it receives.
  if (is_local(config)) return complete_local_upload(object_key, upload_id);
  auto done = S3Client(config).complete_multipart_upload(object_key, upload_id, parts);
  if (!done.ok()) return Err(internal_error("Failed to complete artifact upload: " + done.error().text()));
  return {};
}

// S3 does not complete a multipart upload that has no parts, so an empty artifact is written as an
// ordinary zero-byte object and the open upload is then aborted. The put comes first: if it fails,
// the upload is still open when the error is returned.
Result<void, RpcStatus> complete_empty_upload(const ArtifactStorageConfig& config, std::string_view object_key,
                                              std::string_view upload_id) {
  if (is_local(config)) return complete_local_upload(object_key, upload_id);
  S3Client client(config);
  if (auto put = client.put_object(object_key, {}); !put.ok()) {
    return Err(internal_error("Failed to complete artifact upload: " + put.error().text()));
  }
  // The object is in place; an upload left open holds nothing and costs nothing.
  if (auto aborted = client.abort_multipart_upload(object_key, upload_id); !aborted.ok()) {
    // Only logged, because the artifact already exists and the caller's operation has succeeded.
    QEL_WARN(kTarget, "artifact multipart upload abort request failed bucket={} object_key={} error={} error_debug={}",
             config.bucket, object_key, aborted.error().text(), aborted.error().detail);
  }
  return {};
}

Result<void, RpcStatus> delete_object(const ArtifactStorageConfig& config, std::string_view object_key) {
  if (is_local(config)) return delete_local_object(object_key);
  auto deleted = S3Client(config).delete_object(object_key);
  if (!deleted.ok()) {
    return Err(internal_error("Failed to delete artifact object key " + std::string(object_key) + ": " +
                              deleted.error().text()));
  }
  return {};
}

// Does work only for the local store. For S3 it reports success without sending a request; an
// abort there would need the object key, which this function is not given.
Result<void, RpcStatus> discard_upload(const ArtifactStorageConfig& config, std::string_view upload_id) {
  if (is_local(config)) return discard_local_upload(upload_id);
  return {};
}

Result<std::string, RpcStatus> create_download_url(const ArtifactStorageConfig& config, std::string_view object_key,
                                                   std::chrono::nanoseconds lifetime) {
  // Fractions of a second are cut off towards zero, so 1.5 seconds gives 1.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  if (is_local(config)) {
    // A negative lifetime becomes 0 before the conversion to unsigned, which would otherwise turn
    // it into a huge number.
    return local_download_url(object_key, whole.count() < 0 ? 0 : static_cast<uint64_t>(whole.count()));
  }
  // Compares the untruncated lifetime, so one nanosecond over the limit is refused even though it
  // would round down to the limit. The local branch has returned by now and is not bound by this
  // limit.
  if (lifetime > kMaxPresignedLifetime) {
    return Err(internal_error("Invalid artifact download expiration: presigned URLs may not be valid for more than "
                              "one week (604800 seconds)"));
  }
  // The clock is read here, so validity counts from this call. No request is sent, and an error
  // can only come from building the address.
  auto url = S3Client(config).presign_get(object_key, static_cast<uint64_t>(whole.count()),
                                          static_cast<uint64_t>(std::time(nullptr)));
  if (!url.ok()) {
    return Err(internal_error("Failed to create signed artifact download URL for object key " +
                              std::string(object_key) + ": " + url.error().text()));
  }
  return std::move(url).value();
}

}  // namespace qel::dashboard_server::artifacts
