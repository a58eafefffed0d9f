// list_extensions: the descriptions of the installed extensions, sorted by name.
#include "src/commands/handlers.h"
#include "src/extensions/commands/management.h"

namespace qel::commands {

namespace management = extensions::commands::management;

CommandResult handle_list_extensions(ExtensionManagerState& manager) {
  auto infos = management::list_extension_infos(manager);
  if (!infos.ok()) return reject_message(infos.error().message);
  return reply_list(*infos);
}

}  // namespace qel::commands
