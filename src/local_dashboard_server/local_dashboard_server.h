// The local dashboard: the dashboard server run inside the program on its own database, on a
// loopback port chosen at every start. This module owns its signing key (from the installation's
// key file), its start, the recorded address and the resolution of "local-dashboard://default".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace qel::app::local_dashboard_server {

// In the application-data folder: 32 random bytes made at the first start, readable only by the
// user. The signing key is the HMAC-SHA-256 of kSigningKeyLabel under its bytes.
inline constexpr const char* kKeyFileName = "local_dashboard.key";
inline constexpr std::string_view kSigningKeyLabel = "local dashboard signing key";
// The key local artifact links are signed with: the HMAC-SHA-256 of this label under the same bytes.
inline constexpr std::string_view kArtifactLinkKeyLabel = "local artifact link key";
inline constexpr std::string_view kReservedAddress = "local-dashboard://default";

// The signing key for a start on `database_dir`. Without a store there yet (the first start) a
// missing key file is made; once the store exists a missing or unreadable key file fails the start
// with an error naming the file ("Local dashboard key file missing: <path>"): a new key would shut
// out the accounts and tokens the store was made with.
Result<std::vector<uint8_t>> prepare_signing_key(const std::filesystem::path& key_file,
                                                 const std::filesystem::path& database_dir);
// The same for the artifact link key (kArtifactLinkKeyLabel).
Result<std::vector<uint8_t>> prepare_artifact_link_key(const std::filesystem::path& key_file,
                                                       const std::filesystem::path& database_dir);

// The address, recorded once per process by the start ("local dashboard url set error" after).
Status record_local_dashboard_url(const url::Url& url);
std::optional<url::Url> local_dashboard_url();

// "local-dashboard://default" (exactly these 25 characters) becomes the recorded address, or fails
// with "local dashboard not initialized" before one is recorded; any other address is unchanged.
Result<url::Url> resolve_dashboard_url(const url::Url& address);

// The largest file one upload to the local dashboard may declare: QEL_LOCAL_DASHBOARD_MAX_UPLOAD_BYTES,
// a whole number of bytes from 1, else none (the dashboard server's default, 64 GiB; a value that
// is not one is named in a WARN line, common/environment.h).
inline constexpr const char* kMaxUploadBytesVariable = "QEL_LOCAL_DASHBOARD_MAX_UPLOAD_BYTES";
std::optional<uint64_t> max_upload_bytes_from_env();

// Starts the server on `database_dir` with the key from `key_file` and the upload limit, records its address (then calls
// `listening`, when given) and serves until the process ends. Its first failure is the answer, at once.
Status run_local_dashboard_server(const std::filesystem::path& key_file, const std::filesystem::path& database_dir,
                                  const std::function<void()>& listening = {});

}  // namespace qel::app::local_dashboard_server
