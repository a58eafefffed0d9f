/*
 * Answers the parsed URL's own text form instead of the input; text that fails to parse is
 * rejected as url_parse.
 */
#include "common/url.h"
#include "src/commands/handlers.h"

namespace qel::commands {

CommandResult handle_convert_to_native_url(std::string url) {
  auto parsed = url::Url::parse(url);
  if (!parsed.ok()) return reject(error_only("url_parse"));
  return Json(parsed->as_str());
}

}  // namespace qel::commands
