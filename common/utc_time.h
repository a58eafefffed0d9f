// UTC wall-clock time: whole seconds since the Unix epoch and RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::utc {

// A point in time: seconds since 1970-01-01T00:00:00Z (negative before) plus nanoseconds.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0 to 999'999'999
  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
};

Timestamp from_time_point(std::chrono::system_clock::time_point t);
Timestamp now();

// Whole seconds since the epoch, fractions dropped. Fails when `t` lies before the epoch.
Result<uint64_t> unix_seconds(std::chrono::system_clock::time_point t);
Result<uint64_t> unix_seconds_now();

// "2024-05-06T07:08:09+00:00"; a non-zero fraction follows the seconds with 3, 6 or 9 digits,
// the fewest that show it exactly ("…09.250+00:00").
std::string format_rfc3339(Timestamp t);
inline std::string now_rfc3339() { return format_rfc3339(now()); }

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space for "T" are
// accepted too. Digits of the fraction beyond nanoseconds are dropped.
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace qel::utc
