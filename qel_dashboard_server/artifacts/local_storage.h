// Local artifact storage: objects as files under one storage root, an upload growing as one file
// in the root's ".uploads" folder until it is moved to its object's place. Downloads go through the
// program's loopback artifact file server, whose links are signed and expire: the address carries
// "expires" (Unix seconds) and "signature", the lower-case hex HMAC-SHA-256 of
// "<object key>\n<expires>" under the link key that start-up records.
//
// The root, the file server's address and the link key are recorded once per process at start-up,
// before the dashboard serves; every failure is a gRPC status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::artifacts {

inline constexpr std::string_view kUploadsFolder = ".uploads";
// What the file system holds as a whole path (one name of it: kMaxPathNameBytes).
inline constexpr size_t kMaxLocalPathBytes = 4095;

// Creates the root (Internal "Failed to create local artifact storage root <path>: <error>") and
// records it (AlreadyExists "Local artifact storage root is already initialized" the second time).
Result<void, RpcStatus> init_local_storage_root(const std::filesystem::path& root);
// AlreadyExists "Local artifact download server is already initialized" the second time.
Result<void, RpcStatus> set_local_download_server(std::string base_address);
// The key download links are signed with; AlreadyExists "Local artifact link key is already
// initialized" the second time.
Result<void, RpcStatus> set_local_link_key(std::vector<uint8_t> key);

// The object file of a key, or InvalidArgument "Local artifact object key contains a control
// character" / "... contains an unsafe path component" / "... uses a reserved path" / "... cannot
// be empty" / "... has a path component longer than 255 bytes" / "... makes a path longer than
// 4095 bytes" (what the file system cannot hold is refused before an upload opens). An object is
// reached only by its own whole key: no byte of a key ends its path early.
Result<std::filesystem::path, RpcStatus> resolve_local_object_path(const std::filesystem::path& root,
                                                                   std::string_view object_key);
// <root>/.uploads/<id>, or InvalidArgument "Local artifact upload id contains a control character" /
// "... contains an unsafe path component".
Result<std::filesystem::path, RpcStatus> local_upload_path(const std::filesystem::path& root,
                                                           std::string_view upload_id);

// A local endpoint's key prefix, which begins every object key written through it, by the object
// key rules: InvalidArgument "Local artifact object key contains an unsafe path component" / "...
// uses a reserved path", so that an endpoint no upload could write to is refused where it is made.
// The empty prefix is allowed.
Result<void, RpcStatus> check_local_key_prefix(std::string_view prefix);

// The file operations; before the root is recorded each answers FailedPrecondition "Local artifact
// storage is not initialized for this server".
Result<std::string, RpcStatus> create_local_upload(std::string_view object_key);
// Appends at the end of the upload file; answers "local-<part>-<bytes>". A full disk or quota
// removes the upload file and answers ResourceExhausted "Not enough disk space for local artifact
// upload <path>: <reason>; the partial upload was removed, start it again".
Result<std::string, RpcStatus> append_local_chunk(std::string_view object_key, std::string_view upload_id,
                                                  int32_t part_number, std::string_view data);
Result<void, RpcStatus> complete_local_upload(std::string_view object_key, std::string_view upload_id);
Result<void, RpcStatus> delete_local_object(std::string_view object_key);
// Removes the file of an upload that will not complete (none is fine).
Result<void, RpcStatus> discard_local_upload(std::string_view upload_id);
// The ids of the upload files under the root's ".uploads" folder (none when it does not exist).
Result<std::vector<std::string>, RpcStatus> local_upload_ids();
// <address>/<key percent-encoded>?expires=<now + lifetime>&signature=<hex>; FailedPrecondition
// "Local artifact download server is not initialized" before the address is recorded.
Result<std::string, RpcStatus> local_download_url(std::string_view object_key, uint64_t lifetime_seconds);

// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_" and "/" (upper-case hex).
std::string encode_object_key(std::string_view key);
// The signature of a link to `object_key` valid until `expires`.
std::string local_link_signature(const std::vector<uint8_t>& key, std::string_view object_key, uint64_t expires);
// True when `signature` is the signature of the key and expiry (compared in constant time) and
// `expires` (decimal digits) is not before `now`.
bool verify_local_link(const std::vector<uint8_t>& key, std::string_view object_key, std::string_view expires,
                       std::string_view signature, uint64_t now);

}  // namespace qel::dashboard_server::artifacts
