/*
 * Answers with the whole log buffer rendered as one text.
 */
#include "src/commands/handlers.h"
#include "src/utils/log_buffer.h"

namespace qel::commands {

CommandResult handle_get_logs() { return Json(app::log_buffer::render_text()); }

}  // namespace qel::commands
