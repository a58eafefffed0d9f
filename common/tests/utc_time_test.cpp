/*
 * Pins the text form and parsing of timestamps, and the reduction of clock times to whole Unix
 * seconds. The tests share no state; the first two run tables whose rows sit under SCOPED_TRACE,
 * so a failure names the text that caused it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/utc_time.h"

using qel::utc::Timestamp;

namespace {

TEST(UtcTime, FormatsWithTheFewestExactFractionDigits) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  // The fraction is absent or three, six or nine digits long. Nanos count forward from the second:
  // {-1, 500'000'000} is half a second before the epoch.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1715000000, 0}, "2024-05-06T12:53:20+00:00"},
      {{1715000000, 250'000'000}, "2024-05-06T12:53:20.250+00:00"},
      {{1715000000, 123'456'000}, "2024-05-06T12:53:20.123456+00:00"},
      {{1715000000, 1}, "2024-05-06T12:53:20.000000001+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00+00:00"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00"},
      {{253402300799, 0}, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qel::utc::format_rfc3339(c.t), c.text);
    auto back = qel::utc::parse_rfc3339(c.text);
    // ASSERT ends the test when parsing failed, so the dereference below has a value to read.
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c.t);
  }
}

TEST(UtcTime, ParsesOffsetsAndRefusesMalformedText) {
  struct Case {
    const char* text;
    Timestamp t;
  };
  // 14:53:20 at +02:00 and 07:23:20 at -05:30 are both 12:53:20 UTC. The last row has ten fraction
  // digits, of which the tenth is dropped.
  const Case good[] = {
      {"2024-05-06T12:53:20Z", {1715000000, 0}},
      {"2024-05-06t12:53:20z", {1715000000, 0}},
      {"2024-05-06 14:53:20+02:00", {1715000000, 0}},
      {"2024-05-06T07:23:20-05:30", {1715000000, 0}},
      {"2024-05-06T12:53:20.1234567891Z", {1715000000, 123456789}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto t = qel::utc::parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(*t, c.t);
  }
  for (const char* bad : {"", "2024-05-06", "2024-05-06T12:53:20", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-06T24:00:00Z", "2024-05-06T12:60:00Z", "2024-05-06T12:53:20.Z",
                          "2024-05-06T12:53:20+0200", "2024-05-06T12:53:20Zjunk", "24-05-06T12:53:20Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(qel::utc::parse_rfc3339(bad).ok());
  }
}

TEST(UtcTime, UnixSecondsDropFractionsAndRefuseTimesBeforeTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point later{seconds{1715000000} + milliseconds{999}};
  EXPECT_EQ(*qel::utc::unix_seconds(later), 1715000000u);
  EXPECT_EQ(*qel::utc::unix_seconds(system_clock::time_point{}), 0u);
  auto before = qel::utc::unix_seconds(system_clock::time_point{} - seconds{5});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message, "clock reads 5s before the Unix epoch");

  const auto now = qel::utc::now();
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanos, 1'000'000'000u);
  // The first 19 characters are the date and the time to the second; an optional fraction and the
  // offset follow.
  EXPECT_EQ(qel::utc::format_rfc3339(now).substr(19).back(), '0');  // ends in "+00:00"
}

}  // namespace
