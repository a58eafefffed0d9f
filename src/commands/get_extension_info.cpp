// get_extension_info: the description of one installed extension, by its exact id.
#include "src/commands/handlers.h"
#include "src/extensions/commands/management.h"

namespace qel::commands {

namespace management = extensions::commands::management;

CommandResult handle_get_extension_info(ExtensionManagerState& manager, std::string extension_id) {
  auto info = management::get_extension_info(manager, extension_id);
  if (!info.ok()) return reject_message(info.error().message);
  return reply_record(*info);
}

}  // namespace qel::commands
