#include "src/local_dashboard_server/services.h"

#include "src/local_dashboard_server/local_dashboard_server.h"
#include "src/local_dashboard_server/seeding.h"

namespace qel::app::local_dashboard_server {

Status LocalDashboardServices::start_local_dashboard_server(const std::filesystem::path& database_dir,
                                                            const std::filesystem::path& app_data_dir) {
  {
    std::lock_guard lock(mu_);
    key_file_ = app_data_dir / kKeyFileName;
  }
  return run_local_dashboard_server(app_data_dir / kKeyFileName, database_dir);
}

Status LocalDashboardServices::seed_local_dashboard(const std::string& address) {
  std::filesystem::path key_file;
  {
    std::lock_guard lock(mu_);
    key_file = key_file_;
  }
  if (key_file.empty()) return Err("the local dashboard server did not start");
  QEL_TRY(std::string password, local_account_password(key_file));
  auto seeded = wait_and_seed_local_dashboard(address, password, {.key_file = key_file});
  if (!seeded.ok()) return Err(seeded.error().message);
  return Ok();
}

std::optional<std::string> LocalDashboardServices::local_dashboard_address() {
  auto url = local_dashboard_url();
  if (!url) return std::nullopt;
  return url->as_str();
}

}  // namespace qel::app::local_dashboard_server
