/*
 * Checks which texts seconds_from_env accepts as a number of seconds, by setting one variable in
 * the process environment, reading it and unsetting it at the end.
 */
#include "common/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qel::env {
namespace {

constexpr const char* kName = "QEL_ENVIRONMENT_TEST_SECS";

// Decimal digits alone, from 1 to 999999999, as every whole-number variable takes them.
TEST(SecondsFromEnv, AWholeNumberFromOneElseNone) {
  ::unsetenv(kName);
  // The 30 seconds passed in do not come back when the variable is unset; the result is empty, as
  // it is for malformed text.
  EXPECT_EQ(seconds_from_env(kName, std::chrono::seconds(30)), std::nullopt);
  const std::pair<const char*, std::optional<long>> cases[] = {
      {"30", 30}, {"1", 1}, {"007", 7}, {"999999999", 999999999},
      {" 7", std::nullopt}, {"+7", std::nullopt}, {"1000000000", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt}, {"5s", std::nullopt},
      {"5 ", std::nullopt}, {"1.5", std::nullopt}, {"x", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    ::setenv(kName, text, 1);
    auto read = seconds_from_env(kName, std::chrono::seconds(30));
    EXPECT_EQ(read ? std::optional<long>(read->count()) : std::nullopt, seconds) << '"' << text << '"';
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace qel::env
