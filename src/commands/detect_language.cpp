/*
 * Answers the detected language's name as a JSON string; no path here rejects.
 */
#include "src/commands/handlers.h"
#include "src/model_engine/language.h"

namespace qel::commands {

CommandResult handle_detect_language(std::string text) {
  return Json(std::string(language_name(detect_text_language(text))));
}

}  // namespace qel::commands
