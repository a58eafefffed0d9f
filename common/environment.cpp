#include "common/environment.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "common/unicode.h"

namespace qel::env {

namespace {

constexpr uint64_t kLongestTimeout = 999'999'999;

std::optional<uint64_t> whole_number(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> text_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

void warn_unusable_value(const char* name, std::string_view value, std::string_view rule, std::string_view fallback) {
  static std::mutex mu;
  static std::set<std::string> named;
  {
    std::lock_guard lock(mu);
    if (!named.insert(name).second) return;
  }
  std::string shown;
  json::append_quoted(shown, unicode::to_valid_utf8(value));
  QEL_WARN("qel_tarvel::setup", "{} {}: {}; {}", name, rule, shown, fallback);
}

std::optional<uint64_t> whole_number_from_env(const char* name, std::string_view what, std::string_view fallback,
                                              uint64_t max) {
  std::string rule = "must be " + std::string(what) + " from 1";
  if (max != UINT64_MAX) rule += " to " + std::to_string(max);
  return value_from_env<uint64_t>(name, rule, fallback,
                                  [max](std::string_view text) { return whole_number(text, max); });
}

std::optional<std::chrono::seconds> seconds_from_env(const char* name, std::chrono::seconds fallback) {
  auto n = whole_number_from_env(name, "a whole number of seconds",
                                 "the default of " + std::to_string(fallback.count()) + " s is used", kLongestTimeout);
  if (!n) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*n));
}

std::optional<std::chrono::milliseconds> milliseconds_from_env(const char* name, std::chrono::milliseconds fallback) {
  auto n = whole_number_from_env(name, "a whole number of milliseconds",
                                 "the default of " + std::to_string(fallback.count()) + " ms is used", kLongestTimeout);
  if (!n) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*n));
}

}  // namespace qel::env
