#include "src/commands/handlers.h"
#include "src/utils/log_buffer.h"

namespace qel::commands {

CommandResult handle_clear_logs() {
  app::log_buffer::clear_entries();
  return Json(nullptr);
}

}  // namespace qel::commands
