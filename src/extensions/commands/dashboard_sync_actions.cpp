/*
 * Forwards the dashboard synchronisation's installs and uninstalls to the management and native
 * operations, marking them as requested by DashboardSync. One stateless object, built on first
 * use, is shared by the callers.
 */
#include "src/extensions/commands/dashboard_sync_actions.h"

#include "src/extensions/commands/install.h"
#include "src/extensions/commands/native.h"

namespace qel::extensions::commands {

namespace {

class InstalledExtensionSyncActions final : public DashboardSyncActions {
 public:
  Status install(app::ExtensionManagerState& manager, DashboardExtensionInstallRequest request) const override {
    auto installed = management::install_from_dashboard(manager, std::move(request), RequestedBy::DashboardSync);
    // What the install answers on success is dropped; only its error is passed on.
    if (!installed.ok()) return Err(std::move(installed).error());
    return {};
  }
  Status uninstall(app::ExtensionManagerState& manager, std::string_view extension_id) const override {
    return native::stop_native_process_for_uninstall(manager, extension_id, RequestedBy::DashboardSync);
  }
};

}  // namespace

std::shared_ptr<const DashboardSyncActions> installed_extension_sync_actions() {
  static const auto actions = std::make_shared<const InstalledExtensionSyncActions>();
  return actions;
}

}  // namespace qel::extensions::commands
