#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

CommandResult handle_list_active_downloads(CommandCall& call) {
  std::string text = "[";
  for (const auto& snapshot : services::registry_of(call.app())->download_manager->list_active_downloads()) {
    if (text.size() > 1) text += ",";
    text += codec::to_text(snapshot);
  }
  return shell::Reply(shell::WrittenJson(text + "]"));
}

}  // namespace qel::commands
