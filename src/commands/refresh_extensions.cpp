// refresh_extensions: rescans the extensions folder and replaces the installed set; null, or the
// scan's text with the set left as it was.
#include "src/commands/handlers.h"
#include "src/extensions/commands/management.h"

namespace qel::commands {

namespace management = extensions::commands::management;

CommandResult handle_refresh_extensions(ExtensionManagerState& manager) {
  if (auto refreshed = management::refresh_installed_extensions(manager); !refreshed.ok()) {
    return reject_message(refreshed.error().message);
  }
  return Json(nullptr);
}

}  // namespace qel::commands
