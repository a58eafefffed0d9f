/*
 * Answers with one fixed dashboard address, whatever the application's state.
 */
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_get_local_dashboard_url() { return Json("local-dashboard://default"); }

}  // namespace qel::commands
