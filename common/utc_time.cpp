/*
 * Converts between system clock readings, Timestamp values and RFC 3339 text. Timestamps keep
 * nanos non-negative and let seconds go negative, so divisions that may meet a time before 1970 go
 * through floor_div. The parser walks the text once with a shared cursor, then turns date, time
 * and offset into UTC seconds.
 */
#include "common/utc_time.h"

#include <fmt/format.h>

namespace qel::utc {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity where plain division rounds toward zero: -1 / 86400 is 0, but
// the remainder is non-zero and the signs differ, so the result is -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Timestamp from_time_point(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // One nanosecond before the epoch gives secs -1 and nanos 999,999,999; truncation would give 0
  // and a negative remainder that does not fit the unsigned field.
  const int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<uint32_t>(ns - secs * 1'000'000'000)};
}

Timestamp now() { return from_time_point(std::chrono::system_clock::now()); }

Result<uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Tested before the cast to seconds, which truncates toward zero: half a second before the epoch
  // would otherwise pass as 0.
  if (since < std::chrono::system_clock::duration::zero()) {
    const auto behind = std::chrono::duration_cast<std::chrono::duration<double>>(-since).count();
    return Err(Error(fmt::format("clock reads {}s before the Unix epoch", behind)));
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<uint64_t> unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  const int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Stays within 0 to 86399 even before 1970: seconds = -1 gives day -1 and 86399, printed as
  // 1969-12-31T23:59:59.
  const int64_t sod = t.seconds - days * kSecondsPerDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (t.nanos != 0) {
    // The zero padding carries the value: 5,000,000 ns prints as ".005", and 1,500,000 ns needs
    // six digits, ".001500".
    if (t.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", t.nanos);
    }
  }
  out += "+00:00";
  return out;
}

Result<Timestamp> parse_rfc3339(std::string_view s) {
  const auto fail = [&](std::string_view what) {
    return Err(Error(fmt::format("invalid RFC 3339 time {:?}: {}", std::string(s), what)));
  };
  size_t i = 0;
  // Moves the cursor only when all n digits are there; on failure `out` may hold a partial value.
  const auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  // Consumes one character on a match and nothing otherwise, so it can also probe for an optional
  // one, as with "Z" below.
  const auto expect = [&](auto pred) {
    if (i >= s.size() || !pred(s[i])) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect([](char c) { return c == '-'; }) || !digits(2, month) ||
      !expect([](char c) { return c == '-'; }) || !digits(2, day))
    return fail("bad date");
  if (!expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return fail("missing time");
  if (!digits(2, hour) || !expect([](char c) { return c == ':'; }) || !digits(2, minute) ||
      !expect([](char c) { return c == ':'; }) || !digits(2, second))
    return fail("bad time");
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Must precede the sys_days conversion, which would turn February 30 into a day in March.
  if (!ymd.ok()) return fail("date out of range");
  // A leap second written as :60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return fail("time out of range");
  uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[i] - '0');
    if (n == 0) return fail("empty fraction");
    // Scales short fractions to nanoseconds: ".25" reads 25 with n = 2, and seven more factors of
    // ten make 250,000,000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (expect([](char c) { return c == 'Z' || c == 'z'; })) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect([](char c) { return c == ':'; }) || !digits(2, om) || oh > 23 || om > 59)
      return fail("bad offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("missing offset");
  }
  if (i != s.size()) return fail("trailing characters");
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 07:08:09+02:00 has offset 7200 and becomes 05:08:09.
  return Timestamp{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace qel::utc
