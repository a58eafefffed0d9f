// validate_extension: the report of an extension folder's check; it always answers one.
#include "src/commands/handlers.h"
#include "src/extensions/commands/management.h"

namespace qel::commands {

namespace management = extensions::commands::management;

CommandResult handle_validate_extension(PathText path) {
  return reply_record(management::validate_extension_dir(path.text));
}

}  // namespace qel::commands
