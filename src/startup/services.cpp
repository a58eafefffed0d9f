#include "src/startup/services.h"

#include "src/extensions/commands/management.h"
#include "src/extensions/server/server.h"

namespace qel::app::startup {

namespace fs = std::filesystem;

Result<std::optional<std::string>> BasicServices::start_extension_server(const fs::path& dir) {
  QEL_TRY(std::string base_url, extensions::server::start_extension_server(dir));
  return std::optional<std::string>(std::move(base_url));
}

Result<extensions::InstalledSet> BasicServices::scan_installed_extensions(const fs::path& dir) {
  return extensions::commands::management::scan_installed_extensions(dir);
}

}  // namespace qel::app::startup
