#include "common/environment.h"

#include <cstdlib>

namespace qel::env {

std::optional<std::chrono::seconds> seconds_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::seconds(value);
}

}  // namespace qel::env
