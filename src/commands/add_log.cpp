/*
 * Puts a message from the interface into the log buffer, with its metadata marked as side "js",
 * and answers null.
 */
#include "src/commands/handlers.h"
#include "src/utils/log_buffer.h"

namespace qel::commands {

CommandResult handle_add_log(std::string message, std::optional<Json> metadata) {
  // Metadata that is not an object is dropped, since the entry needs keys.
  Json entry = metadata && metadata->is_object() ? std::move(*metadata) : Json::object();
  entry["side"] = "js";
  app::log_buffer::push_entry(std::move(message), std::move(entry));
  return Json(nullptr);
}

}  // namespace qel::commands
