// install_dashboard_extension: installs an offered dashboard extension at the user's request,
// which approves the payload's native code.
#include "src/commands/handlers.h"
#include "src/extensions/commands/install.h"

namespace qel::commands {

namespace ext = extensions::commands;

CommandResult handle_install_dashboard_extension(ExtensionManagerState& manager,
                                                 ext::DashboardExtensionInstallRequest extension) {
  auto info = ext::management::install_from_dashboard(manager, std::move(extension), ext::RequestedBy::User);
  if (!info.ok()) return reject_message(info.error().message);
  return reply_record(*info);
}

}  // namespace qel::commands
