// The services of other parts of the program that the setup hook starts: the extension web
// server and the scan of installed extensions, the local artifact file server and its storage
// root, and the local dashboard server with its seeding. BasicServices holds the extension part;
// the local dashboard's part is local_dashboard_server::LocalDashboardServices.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "src/extensions/extension_manager.h"
#include "src/startup/shared_states.h"

namespace qel::app::startup {

class Services {
 public:
  virtual ~Services() = default;

  // Starts the loopback extension web server over the extensions folder: its base address
  // ("http://127.0.0.1:PORT"), or none when this build serves no extension pages.
  virtual Result<std::optional<std::string>> start_extension_server(const std::filesystem::path& extensions_dir) = 0;
  // The installed extensions of the folder. An entry that fails is left out (and logged), so one
  // broken extension does not stop the start; only a folder that cannot be listed fails.
  virtual Result<extensions::InstalledSet> scan_installed_extensions(const std::filesystem::path& extensions_dir) = 0;
  // Starts the local artifact file server and records the folder and its address with the
  // artifact storage; none when this build has no local dashboard.
  virtual Result<std::optional<std::string>> start_artifact_storage(const std::filesystem::path& artifacts_dir) = 0;
  // Starts the local dashboard server on its database folder, with its key file in the
  // application-data folder, and serves (run as a background task). `listening` is called once the
  // address is recorded. A failure is the answer at once.
  virtual Status start_local_dashboard_server(const std::filesystem::path& database_dir,
                                              const std::filesystem::path& app_data_dir,
                                              const std::function<void()>& listening) = 0;
  // The local dashboard's address once the server has recorded it.
  virtual std::optional<std::string> local_dashboard_address() = 0;
  // Connects to the local dashboard and seeds it (bounded by its own connection attempts).
  virtual Status seed_local_dashboard(const std::string& address) = 0;
  // After the seeding: the built-in account as the stored login of the reserved local address,
  // when none is stored (waits for the main database).
  virtual Status remember_local_dashboard_login(DatabaseState&) { return Ok(); }
  // After the removal of all data, while the local dashboard serves (its address is known): its
  // store emptied in place, seeded again and its login remembered in the new main database, as a
  // first start leaves them. The removal leaves the store's folder and the key file to this.
  virtual Status reset_local_dashboard(DatabaseState&) { return Ok(); }
  // What of the application-data folder `app_data` the local dashboard keeps open while it serves
  // (its store's folder, its key file), which that removal leaves.
  virtual std::vector<std::filesystem::path> local_dashboard_entries(const std::filesystem::path&) { return {}; }
};

// The extension server and scan.
class BasicServices : public Services {
 public:
  Result<std::optional<std::string>> start_extension_server(const std::filesystem::path& extensions_dir) override;
  Result<extensions::InstalledSet> scan_installed_extensions(const std::filesystem::path& extensions_dir) override;
};

}  // namespace qel::app::startup
