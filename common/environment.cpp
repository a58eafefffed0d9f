#include "common/environment.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"

namespace qel::env {

void warn_unusable_value(const char* name, const char* value, std::string_view rule, std::string_view fallback) {
  std::string shown;
  json::append_quoted(shown, unicode::to_valid_utf8(value));
  QEL_WARN("qel_tarvel::setup", "{} {}: {}; {}", name, rule, shown, fallback);
}

std::optional<std::chrono::seconds> seconds_from_env(const char* name, std::chrono::seconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || errno == ERANGE) {
    warn_unusable_value(name, text, "must be a whole number of seconds from 1",
                        "the default of " + std::to_string(fallback.count()) + " s is used");
    return std::nullopt;
  }
  return std::chrono::seconds(value);
}

}  // namespace qel::env
