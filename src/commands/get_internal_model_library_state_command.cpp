/*
 * Answers with the internal model registry's entries in the order sorted_entries gives them.
 */
#include "src/commands/handlers.h"
#include "src/utils/internal_model_registry.h"

namespace qel::commands {

CommandResult handle_get_internal_model_library_state_command() {
  return reply_list(internal_model_registry::sorted_entries());
}

}  // namespace qel::commands
