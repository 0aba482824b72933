/*
 * Checks the time and duration text helpers. RFC 3339 output is written in whatever zone TZ
 * selects, and the nanosecond form trims trailing zeros from the fraction. Parsing accepts what
 * formatting writes and rejects malformed stamps. Durations use the h/m/s/ms/µs/ns unit style with
 * exact error texts. ZoneTest saves TZ in SetUp and restores it in TearDown, so changing the zone
 * never leaks into other tests.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvik {
namespace {

using namespace std::chrono;

// Runs a test body with TZ set to a fixed zone and restores it afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // tzset is needed after every change because the C library reads TZ only then. Without it, the
    // local-time conversions would keep the old zone.
    tzset();
  }
  void TearDown() override {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void SetUp() override {
    // An unset TZ is remembered as no value, so TearDown unsets it again instead of setting an
    // empty string.
    if (const char* t = getenv("TZ")) old_ = t;
  }
  std::optional<std::string> old_;
};

TEST_F(ZoneTest, Rfc3339NanoDropsTrailingZerosAndShowsTheZone) {
  // 2026-12-16 08:00:00 UTC
  SysTime base = system_clock::from_time_t(1797408000);
  struct Case {
    const char* tz;
    nanoseconds add;
    const char* want;
  } cases[] = {
      {"UTC", 0ns, "2026-12-16T08:00:00Z"},
      {"UTC", 120ms, "2026-12-16T08:00:00.12Z"},
      {"UTC", 123456789ns, "2026-12-16T08:00:00.123456789Z"},
      {"UTC", 1000ns, "2026-12-16T08:00:00.000001Z"},
      {"EET-2", 120ms, "2026-12-16T10:00:00.12+02:00"},
      {"<-0330>3:30", 0ns, "2026-12-16T04:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    // The fraction is trimmed: 120 ms prints as .12 and 1000 ns as .000001. "EET-2" is two hours
    // east, so 08:00 UTC prints as 10:00+02:00. "<-0330>3:30" is three and a half hours west, so
    // 08:00 UTC prints as 04:30-03:30.
    EXPECT_EQ(FormatRfc3339Nano(base + duration_cast<system_clock::duration>(c.add)), c.want)
        << c.tz;
  }
  SetZone("EET-2");
  // The plain RFC 3339 form drops the fraction rather than rounding, so adding 999 ms still shows
  // :00 seconds.
  EXPECT_EQ(FormatRfc3339(base + 999ms), "2026-12-16T10:00:00+02:00");
  EXPECT_EQ(FormatLocalDateTime(base), "2026-12-16 10:00:00");
}

TEST_F(ZoneTest, ParsesWhatItFormats) {
  SetZone("EET-2");
  // 1500 µs makes the fraction .0015, which checks that a trimmed fraction parses back to the
  // exact instant.
  SysTime t = system_clock::from_time_t(1797408000) + 1500us;
  auto back = ParseRfc3339(FormatRfc3339Nano(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  // A local stamp is read in the current zone: 10:00 under EET-2 is the same instant as 08:00 UTC.
  auto local = ParseLocalDateTime("2026-12-16 10:00:00");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, system_clock::from_time_t(1797408000));
  // Rejected inputs include a date alone, month 13, a missing zone, an offset without a colon, a
  // dot with no digits, and text after the zone.
  for (const char* bad :
       {"", "2026-12-16", "2026-13-01T00:00:00Z", "2026-12-16T10:00:00", "2026-12-16T10:00:00+0200",
        "2026-12-16T10:00:00.Z", "2026-12-16T10:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRfc3339(bad).ok()) << bad;
  }
  // The local form needs two-digit fields in a fixed "YYYY-MM-DD hh:mm:ss" layout, so an hour of
  // 25, a dotted date or a one-digit second all fail.
  for (const char* bad : {"", "2026-12-16 25:00:00", "16.12.2026", "2026-12-16 10:00:0"}) {
    EXPECT_FALSE(ParseLocalDateTime(bad).ok()) << bad;
  }
}

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {10s, "10s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {hours(1), "1h0m0s"},
      {-5s, "-5s"},
      {hours(2) + minutes(45) + 500ms, "2h45m0.5s"},
  };
  // Larger units come first and zero parts in between are kept: 2h45m plus 500 ms prints as
  // 2h45m0.5s. Units below a second use a decimal fraction, such as 1100 ns becoming 1.1µs.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, ParsesLikeGo) {
  struct Case {
    const char* text;
    nanoseconds want;
  } ok_cases[] = {
      {"0", 0ns},      {"15s", 15s}, {"1m30s", 90s},    {"300ms", 300ms},
      {"1.5h", 90min}, {"-2s", -2s}, {"+3m", 3min},     {"10us", 10us},
      {"10µs", 10us},  {"5ns", 5ns}, {"2h45m", 165min}, {".5s", 500ms},
  };
  // A bare "0" is the only number accepted without a unit. Fractions, a leading dot and a sign are
  // allowed, and "us" and "µs" mean the same unit.
  for (const auto& c : ok_cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* msg;
  } bad_cases[] = {
      {"", "time: invalid duration \"\""},
      {"15", "time: missing unit in duration \"15\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
  };
  // The exact messages are compared, so a change to the error wording breaks this test.
  for (const auto& c : bad_cases) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

}  // namespace
}  // namespace orvik
