// Settings read from the program's environment.
#pragma once

#include <chrono>
#include <optional>

namespace qel::env {

// The whole seconds in the environment variable `name`: a number from 1 as strtol reads it in
// base 10 (white space and a sign before the digits allowed, nothing after them). None when the
// variable is unset or holds anything else, so that the caller keeps its default.
std::optional<std::chrono::seconds> seconds_from_env(const char* name);

}  // namespace qel::env
