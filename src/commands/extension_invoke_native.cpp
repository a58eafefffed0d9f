// extension_invoke_native: one call of an installed extension's native function, whose JSON
// result is the answer.
#include "src/commands/handlers.h"
#include "src/extensions/commands/native.h"

namespace qel::commands {

CommandResult handle_extension_invoke_native(ExtensionManagerState& manager, std::string extension_id,
                                             std::string function_name, Json args) {
  auto result = extensions::commands::native::invoke_extension_native(manager, extension_id, function_name, args);
  if (!result.ok()) return reject_message(result.error().message);
  return std::move(*result);
}

}  // namespace qel::commands
