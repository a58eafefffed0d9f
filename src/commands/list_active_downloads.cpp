#include "src/commands/download_replies.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_list_active_downloads(const Call& call) {
  return reply_list(download_replies::downloads(call.app())->list_active_downloads());
}

}  // namespace qel::commands
