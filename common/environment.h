// Settings read from the program's environment.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace qel::env {

// The whole seconds in the environment variable `name`: a number from 1 as strtol reads it in
// base 10 (white space and a sign before the digits allowed, nothing after them). None when the
// variable is unset or empty, or holds anything else, so that the caller keeps its default
// (`fallback`); anything else is named in a WARN line: "QEL_X must be a whole number of seconds
// from 1: abc; the default of 30 s is used".
std::optional<std::chrono::seconds> seconds_from_env(const char* name, std::chrono::seconds fallback);

// The WARN line of a variable whose value is not what it takes: "{name} {rule}: {value}; {fallback}".
void warn_unusable_value(const char* name, const char* value, std::string_view rule, std::string_view fallback);

}  // namespace qel::env
