// The local dashboard's part of the start-up services: the local artifact storage with its file
// server, the dashboard's start, its recorded address and its seeding with the built-in account,
// whose password is derived from the key file.
#pragma once

#include <filesystem>
#include <mutex>

#include "src/startup/services.h"

namespace qel::app::local_dashboard_server {

class LocalDashboardServices : public startup::BasicServices {
 public:
  // `artifacts_dir` is the `dashboard_artifacts` folder of the application-data folder, whose key
  // file the link key is derived from (made here when no local dashboard store exists yet). Starts
  // the artifact file server and records the root, the server's address and the link key with the
  // local artifact storage: "http://127.0.0.1:<port>".
  Result<std::optional<std::string>> start_artifact_storage(const std::filesystem::path& artifacts_dir) override;
  // Serves until the process ends; the key file is kKeyFileName in the application-data folder.
  Status start_local_dashboard_server(const std::filesystem::path& database_dir,
                                      const std::filesystem::path& app_data_dir,
                                      const std::function<void()>& listening) override;
  // "http://127.0.0.1:<port>/" once the start has recorded it.
  std::optional<std::string> local_dashboard_address() override;
  // Waits (60 s in all) and seeds through the protocol.
  Status seed_local_dashboard(const std::string& address) override;
  Status remember_local_dashboard_login(DatabaseState& database) override;
  Status reset_local_dashboard(DatabaseState& database) override;
  std::vector<std::filesystem::path> local_dashboard_entries(const std::filesystem::path& app_data) override;

 private:
  std::mutex mu_;
  std::filesystem::path key_file_;  // set by the start
};

}  // namespace qel::app::local_dashboard_server
