// The local dashboard's part of the start-up services: its start and its recorded address. Whether
// the program runs it at all, and its seeding, stay those of the basic services until the seeding
// is built.
#pragma once

#include "src/startup/services.h"

namespace qel::app::local_dashboard_server {

class LocalDashboardServices : public startup::BasicServices {
 public:
  // Serves until the process ends; the key file is kKeyFileName in the application-data folder.
  Status start_local_dashboard_server(const std::filesystem::path& database_dir,
                                      const std::filesystem::path& app_data_dir) override;
  // "http://127.0.0.1:<port>/" once the start has recorded it.
  std::optional<std::string> local_dashboard_address() override;
};

}  // namespace qel::app::local_dashboard_server
