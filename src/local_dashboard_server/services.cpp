/*
 * Connects the start-up services to the local dashboard: it lays out the paths, starts the
 * artifact and dashboard servers, and seeds or resets the dashboard. Starting the dashboard stores
 * the key file path under the mutex; the seeding and login methods copy it from there and derive
 * the password anew each time. They therefore fail until a start has been called.
 */
#include "src/local_dashboard_server/services.h"

#include "qel_dashboard_server/artifacts/local_storage.h"
#include "qel_dashboard_server/database.h"
#include "src/local_dashboard_server/artifact_file_server.h"
#include "src/local_dashboard_server/local_dashboard_server.h"
#include "src/local_dashboard_server/seeding.h"

namespace qel::app::local_dashboard_server {
namespace artifacts = dashboard_server::artifacts;

Result<std::optional<std::string>> LocalDashboardServices::start_artifact_storage(
    const std::filesystem::path& artifacts_dir) {
  // For <app>/dashboard_artifacts this is <app>. The key file and store paths built from it match
  // those in local_dashboard_entries and have to stay in step with them.
  const std::filesystem::path app_data = artifacts_dir.parent_path();
  QEL_TRY(std::vector<uint8_t> link_key,
          prepare_artifact_link_key(app_data / kKeyFileName, app_data / "backend" / "main_db_local_dashboard"));
  QEL_TRY(std::string base_url, start_artifact_server(artifacts_dir, link_key));
  auto recorded = [](Result<void, dashboard_server::RpcStatus> r) -> Status {
    if (!r.ok()) return Err(r.error().message);
    return Ok();
  };
  QEL_TRY_VOID(recorded(artifacts::init_local_storage_root(artifacts_dir)));
  QEL_TRY_VOID(recorded(artifacts::set_local_download_server(base_url)));
  // The key is moved only in this last step, because the file server above needs it too; both must
  // hold the same key, or links signed by one would be refused by the other.
  QEL_TRY_VOID(recorded(artifacts::set_local_link_key(std::move(link_key))));
  return std::optional<std::string>(base_url);
}

Status LocalDashboardServices::start_local_dashboard_server(const std::filesystem::path& database_dir,
                                                            const std::filesystem::path& app_data_dir,
                                                            const std::function<void()>& listening) {
  {
    // The lock covers just the assignment. The run below blocks while the server serves, and
    // holding the mutex that long would block the seeding and login calls. The path is set first
    // so that the listening callback can already use them.
    std::lock_guard lock(mu_);
    key_file_ = app_data_dir / kKeyFileName;
  }
  return run_local_dashboard_server(app_data_dir / kKeyFileName, database_dir, listening);
}

namespace {
// Takes the member by reference so that it is read under the lock; the key file itself is read
// after the lock is released.
Result<std::string> password_of(std::mutex& mu, const std::filesystem::path& key_file_slot) {
  std::filesystem::path key_file;
  {
    std::lock_guard lock(mu);
    key_file = key_file_slot;
  }
  if (key_file.empty()) return Err("the local dashboard server did not start");
  return local_account_password(key_file);
}
}  // namespace

Status LocalDashboardServices::remember_local_dashboard_login(DatabaseState& database) {
  QEL_TRY(std::string password, password_of(mu_, key_file_));
  return remember_local_login(database, password);
}

Status LocalDashboardServices::seed_local_dashboard(const std::string& address) {
  QEL_TRY(std::string password, password_of(mu_, key_file_));
  std::filesystem::path key_file;
  {
    std::lock_guard lock(mu_);
    key_file = key_file_;
  }
  auto seeded = wait_and_seed_local_dashboard(address, password, {.key_file = key_file});
  if (!seeded.ok()) return Err(seeded.error().message);
  return Ok();
}

Status LocalDashboardServices::reset_local_dashboard(DatabaseState& database) {
  auto address = local_dashboard_address();
  // Without a recorded address no dashboard has started in this process, so there is nothing to
  // reset and the call succeeds.
  if (!address) return Ok();
  auto db = dashboard_server::database::get_database();
  if (!db.ok()) return Err("the local dashboard's store is not open: " + db.error().message);
  // Clearing removes the account as well, so the seeding must follow to register it again. The key
  // file stays, which gives the same password as before, and a login already stored remains valid.
  QEL_TRY_VOID(dashboard_server::database::clear_dashboard_database(*db));
  QEL_TRY_VOID(seed_local_dashboard(*address));
  return remember_local_dashboard_login(database);
}

std::vector<std::filesystem::path> LocalDashboardServices::local_dashboard_entries(
    const std::filesystem::path& app_data) {
  return {app_data / kKeyFileName, app_data / "backend" / "main_db_local_dashboard"};
}

std::optional<std::string> LocalDashboardServices::local_dashboard_address() {
  auto url = local_dashboard_url();
  if (!url) return std::nullopt;
  return url->as_str();
}

}  // namespace qel::app::local_dashboard_server
