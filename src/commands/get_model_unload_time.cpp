/*
 * Answers with the constant 3600, independent of any model.
 */
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_get_model_unload_time() { return Json(3600); }

}  // namespace qel::commands
