// Settings read from the program's environment, all under one rule: a variable that is unset or
// empty holds no value, and the caller's default holds. A value the variable does not take counts
// as unset too, so the default holds as well, and it is named in one WARN line (once for the
// process, however often the variable is read): "{name} {rule}: {value}; {fallback}", for example
// "QEL_X must be a whole number of seconds from 1 to 999999999: \"abc\"; the default of 30 s is
// used". The program reads each of its settings once at start, so the line comes then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::env {

// The text of the variable `name` when it is set and not empty.
std::optional<std::string> text_from_env(const char* name);

// The variable's text as `take` reads it; none when unset or empty, or when `take` answers none
// (a value the variable does not take), which is then named with `rule` and `fallback`.
template <class T>
std::optional<T> value_from_env(const char* name, std::string_view rule, std::string_view fallback,
                                const std::function<std::optional<T>(std::string_view)>& take);

// A whole number written in decimal digits alone, from 1 to `max`. The rule says "{what} from 1"
// ("a whole number of bytes"), with " to {max}" when `max` is below the largest 64-bit number.
std::optional<uint64_t> whole_number_from_env(const char* name, std::string_view what, std::string_view fallback,
                                              uint64_t max = UINT64_MAX);

// Time-outs: whole seconds or milliseconds from 1 to 999999999 (a deadline so far off still fits
// the clocks); the fallback is named as "the default of 30 s is used" ("… ms …").
std::optional<std::chrono::seconds> seconds_from_env(const char* name, std::chrono::seconds fallback);
std::optional<std::chrono::milliseconds> milliseconds_from_env(const char* name, std::chrono::milliseconds fallback);

// The WARN line of a variable whose value is not what it takes, once for each variable.
void warn_unusable_value(const char* name, std::string_view value, std::string_view rule, std::string_view fallback);

// --- implementation ---

template <class T>
std::optional<T> value_from_env(const char* name, std::string_view rule, std::string_view fallback,
                                const std::function<std::optional<T>(std::string_view)>& take) {
  const std::optional<std::string> text = text_from_env(name);
  if (!text) return std::nullopt;
  std::optional<T> value = take(*text);
  if (!value) warn_unusable_value(name, *text, rule, fallback);
  return value;
}

}  // namespace qel::env
