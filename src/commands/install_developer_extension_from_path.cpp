// install_developer_extension_from_path: mounts an author's extension folder in place of an
// install, approving the native code in it.
#include "src/commands/handlers.h"
#include "src/extensions/commands/install.h"

namespace qel::commands {

CommandResult handle_install_developer_extension_from_path(ExtensionManagerState& manager, PathText source_path) {
  auto info = extensions::commands::management::install_developer_extension(manager, source_path.text);
  if (!info.ok()) return reject_message(info.error().message);
  return reply_record(*info);
}

}  // namespace qel::commands
