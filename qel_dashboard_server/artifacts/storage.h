// The storage operations of an artifact endpoint, each dispatched on the provider: local storage
// (local_storage.h) or an S3-compatible bucket through a client built for the call (s3_client.h).
// Failures are gRPC statuses that the server methods pass on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "qel_dashboard_server/artifacts/s3_client.h"
#include "qel_dashboard_server/objects/artifact.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::artifacts {

using records::ArtifactStorageConfig;

// The longest lifetime of a presigned S3 address: one week.
inline constexpr std::chrono::seconds kMaxPresignedLifetime{604'800};

// Opens an upload and answers its id. S3: HeadBucket, CreateBucket when that fails (and HeadBucket
// again when the creation fails), then CreateMultipartUpload with the content type when it is not
// blank; logged under "qel_dashboard_server_lib::artifacts".
Result<std::string, RpcStatus> create_multipart_upload(const ArtifactStorageConfig& config,
                                                       std::string_view object_key,
                                                       const std::optional<std::string>& content_type);
// Stores one part and answers its tag.
Result<std::string, RpcStatus> upload_part(const ArtifactStorageConfig& config, std::string_view object_key,
                                           std::string_view upload_id, int32_t part_number, std::string data);
// Joins the parts (in the order given) into the object.
Result<void, RpcStatus> complete_multipart_upload(const ArtifactStorageConfig& config, std::string_view object_key,
                                                  std::string_view upload_id, const std::vector<CompletedPart>& parts);
// Completes an upload that received no byte: the local upload file becomes the empty object; an
// S3 multipart upload (which cannot complete without a part) is replaced by an empty object and
// then aborted (a failed abort is only logged).
Result<void, RpcStatus> complete_empty_upload(const ArtifactStorageConfig& config, std::string_view object_key,
                                              std::string_view upload_id);
Result<void, RpcStatus> delete_object(const ArtifactStorageConfig& config, std::string_view object_key);
// Removes what an upload that will not complete holds: the local upload file (none is fine). An S3
// multipart upload is left as it is (its bucket's rules for unfinished uploads apply).
Result<void, RpcStatus> discard_upload(const ArtifactStorageConfig& config, std::string_view upload_id);
// A download address valid for `lifetime`: a signed link of the local file server, or a presigned
// S3 GetObject address (refused above one week before any client is built).
Result<std::string, RpcStatus> create_download_url(const ArtifactStorageConfig& config, std::string_view object_key,
                                                   std::chrono::nanoseconds lifetime);

}  // namespace qel::dashboard_server::artifacts
