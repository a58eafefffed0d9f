/*
 * Builds the one error text shared by commands whose arguments cannot be read.
 */
#include "src/extensions/commands/arguments.h"

namespace qel::extensions::commands {

std::string invalid_payload_text(std::string_view command, std::string_view message) {
  std::string out(command);
  out += " invalid payload: ";
  out += message;
  return out;
}

}  // namespace qel::extensions::commands
