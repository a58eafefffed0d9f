// What the dashboard synchronisation does to the installed set: install an extension a dashboard
// offers and uninstall one whose access has ended. A slot of the services registry, so that tests
// can record the calls instead of downloading packages.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "src/extensions/commands/arguments.h"
#include "src/extensions/extension_manager.h"

namespace qel::extensions::commands {

class DashboardSyncActions {
 public:
  virtual ~DashboardSyncActions() = default;
  // Each takes the manager's lock itself and answers the operation's error text.
  virtual Status install(app::ExtensionManagerState& manager, DashboardExtensionInstallRequest request) const = 0;
  virtual Status uninstall(app::ExtensionManagerState& manager, std::string_view extension_id) const = 0;
};

// The real operations, on behalf of the synchronisation (which approves no native code).
std::shared_ptr<const DashboardSyncActions> installed_extension_sync_actions();

}  // namespace qel::extensions::commands
