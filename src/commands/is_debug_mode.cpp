#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_is_debug_mode() { return Json(false); }

}  // namespace qel::commands
