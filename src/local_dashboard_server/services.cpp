#include "src/local_dashboard_server/services.h"

#include "src/local_dashboard_server/local_dashboard_server.h"

namespace qel::app::local_dashboard_server {

Status LocalDashboardServices::start_local_dashboard_server(const std::filesystem::path& database_dir,
                                                            const std::filesystem::path& app_data_dir) {
  return run_local_dashboard_server(app_data_dir / kKeyFileName, database_dir);
}

std::optional<std::string> LocalDashboardServices::local_dashboard_address() {
  auto url = local_dashboard_url();
  if (!url) return std::nullopt;
  return url->as_str();
}

}  // namespace qel::app::local_dashboard_server
