// uninstall_extension: stops an approved extension's native server, removes its entry and
// rescans; null on success.
#include "src/commands/handlers.h"
#include "src/extensions/commands/native.h"

namespace qel::commands {

namespace ext = extensions::commands;

CommandResult handle_uninstall_extension(ExtensionManagerState& manager, std::string extension_id) {
  auto removed = ext::native::stop_native_process_for_uninstall(manager, extension_id, ext::RequestedBy::User);
  if (!removed.ok()) return reject_message(removed.error().message);
  return Json(nullptr);
}

}  // namespace qel::commands
