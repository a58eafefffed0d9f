/*
 * Runs the dashboard server inside this process and keeps the address it listens on. A start reads
 * the upload limit, derives the signing key from the key file, starts the server, records its URL
 * and then blocks until the server ends. The URL sits behind a process-wide atomic pointer, so
 * other threads can resolve the reserved address without a lock once it is recorded. The signing
 * key and the artifact link key come from the same file and differ only by their label.
 */
#include "src/local_dashboard_server/local_dashboard_server.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/environment.h"
#include "common/log.h"
#include "platform/docdb/database.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "qel_dashboard_server/server.h"
#include "qel_dashboard_server/utils/jwt.h"
#include "src/secrets_manager/secrets.h"

namespace qel::app::local_dashboard_server {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ponterra_lib::local_dashboard_server";
constexpr std::string_view kKeyFileWhat = "Local dashboard key file";

// Written once, never freed.
std::atomic<const url::Url*> g_url{nullptr};

}  // namespace

namespace {

Result<std::vector<uint8_t>> derive_installation_key(const fs::path& key_file, const fs::path& database_dir,
                                                     std::string_view label) {
  std::error_code ec;
  // A check that fails, for instance on a folder that cannot be read, sets ec and counts as an
  // existing store, so no new key is made beside a store that may depend on the old one.
  const bool store_exists = fs::exists(database_dir / docdb::kStoreFileName, ec) || ec;
  if (!store_exists) {
    QEL_TRY_VOID(secrets_manager::create_key_file_if_missing(key_file, kKeyFileWhat));
  }
  QEL_TRY(secrets_manager::SecretKey key, secrets_manager::read_key_file(key_file, kKeyFileWhat));
  std::vector<uint8_t> file_bytes(key.data(), key.data() + secrets_manager::kKeySize);
  auto derived = dashboard_server::jwt::hmac_sha256(file_bytes, label);
  std::fill(file_bytes.begin(), file_bytes.end(), 0);
  return derived;
}

}  // namespace

Result<std::vector<uint8_t>> prepare_signing_key(const fs::path& key_file, const fs::path& database_dir) {
  return derive_installation_key(key_file, database_dir, kSigningKeyLabel);
}

Result<std::vector<uint8_t>> prepare_artifact_link_key(const fs::path& key_file, const fs::path& database_dir) {
  return derive_installation_key(key_file, database_dir, kArtifactLinkKeyLabel);
}

Status record_local_dashboard_url(const url::Url& url) {
  auto* fresh = new url::Url(url);
  const url::Url* expected = nullptr;
  // Only the first caller replaces the null pointer; a later one, even with the same URL, frees
  // its own copy and gets the error. The release half of the ordering publishes the finished Url
  // to the acquire load in local_dashboard_url.
  if (!g_url.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return Err("local dashboard url set error");
  }
  return Ok();
}

std::optional<url::Url> local_dashboard_url() {
  const url::Url* url = g_url.load(std::memory_order_acquire);
  if (!url) return std::nullopt;
  return *url;
}

Result<url::Url> resolve_dashboard_url(const url::Url& address) {
  if (address.as_str() != kReservedAddress) return address;
  auto recorded = local_dashboard_url();
  if (!recorded) return Err("local dashboard not initialized");
  return *recorded;
}

std::optional<uint64_t> max_upload_bytes_from_env() {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // The text below divides in whole numbers, so a default of 1.5 GiB would be announced as 1 GiB;
  // such a value stops the build here.
  static_assert(dashboard_server::objects::server_config::kDefaultMaxUploadBytes % kGiB == 0,
                "the default upload limit is named in whole GiB");
  static const std::string fallback =
      "the default of " + std::to_string(dashboard_server::objects::server_config::kDefaultMaxUploadBytes / kGiB) +
      " GiB is used";
  return env::whole_number_from_env(kMaxUploadBytesVariable, "a whole number of bytes", fallback);
}

Status run_local_dashboard_server(const fs::path& key_file, const fs::path& database_dir,
                                  const std::function<void()>& listening) {
  const std::optional<uint64_t> upload_limit = max_upload_bytes_from_env();
  QEL_TRY(std::vector<uint8_t> key, prepare_signing_key(key_file, database_dir));
  QEL_TRY(auto server, dashboard_server::start_local_dashboard(
                           {.database_dir = database_dir, .signing_key = std::move(key), .max_upload_bytes = upload_limit}));
  QEL_TRY(url::Url address, url::Url::parse("http://" + server->socket_address()));
  // The port is known only once the server has started, and the record comes before the callback
  // so that the callback can already resolve the reserved address.
  QEL_TRY_VOID(record_local_dashboard_url(address));
  QEL_DEBUG(kTarget, "starting local dashboard server at {}", address.as_str());
  if (listening) listening();
  server->wait();
  return Ok();
}

}  // namespace qel::app::local_dashboard_server
