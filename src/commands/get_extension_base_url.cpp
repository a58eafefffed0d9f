// get_extension_base_url: the extension server's address, "http://127.0.0.1:PORT".
#include "src/commands/handlers.h"
#include "src/extensions/commands/management.h"

namespace qel::commands {

namespace management = extensions::commands::management;

CommandResult handle_get_extension_base_url(ExtensionManagerState& manager) {
  auto base_url = management::get_extension_base_url(manager);
  // A failure of the manager is passed on as a plain message, and the address is read only after
  // this check, when there is one.
  if (!base_url.ok()) return reject_message(base_url.error().message);
  return Json(*base_url);
}

}  // namespace qel::commands
