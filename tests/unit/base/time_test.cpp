/*
 * Checks the conversion between time points and their two text forms: RFC 3339 with an offset, and
 * the database's date-time, which is local time without one. Both depend on the process's time
 * zone, so the tests that use a zone set it with a TzGuard, which restores the old one at the end
 * of its scope. Expected instants are built in UTC by utc(), independent of that zone.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/tz_guard.hpp"

namespace {

using namespace std::chrono;
using structs::TimePoint;

constexpr const char* kUtc = "UTC0";
// In POSIX zone strings the sign is reversed: CET-1 is one hour east of UTC. Summer time runs from
// the last Sunday in March to the last Sunday in October, where it ends at 3:00 local time.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kIndia = "<+0530>-5:30";
// West of UTC by three and a half hours, which tests a negative offset with minutes. The changes
// fall on the second Sunday in March and the first in November.
constexpr const char* kNewfoundland = "NST3:30NDT,M3.2.0,M11.1.0";

// Builds an instant from UTC calendar fields; us is the fraction in microseconds, so 120000 means
// .12 s.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return TimePoint{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

struct FormatCase {
  const char* tz;
  TimePoint t;
  const char* text;
};

TEST(TimeTest, FormatsRfc3339InLocalZoneWithTrimmedFraction) {
  // The local date can differ from the UTC date: 23:30 UTC on 31 December is already 2025 in
  // Berlin, and 02:00 UTC on 1 January is still 2023 at -03:30. The zero time is written in UTC
  // whatever the zone.
  const FormatCase cases[] = {
      {kUtc, utc(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05Z"},
      {kUtc, utc(2024, 1, 2, 3, 4, 5, 120000), "2024-01-02T03:04:05.12Z"},
      {kUtc, utc(2024, 1, 2, 3, 4, 5, 500000), "2024-01-02T03:04:05.5Z"},
      {kUtc, utc(2024, 1, 2, 3, 4, 5, 1), "2024-01-02T03:04:05.000001Z"},
      {kBerlin, utc(2024, 1, 15, 12, 0, 0), "2024-01-15T13:00:00+01:00"},
      {kBerlin, utc(2024, 7, 15, 12, 0, 0, 250000), "2024-07-15T14:00:00.25+02:00"},
      {kBerlin, utc(2024, 12, 31, 23, 30, 0), "2025-01-01T00:30:00+01:00"},
      {kIndia, utc(2024, 3, 1, 0, 0, 0), "2024-03-01T05:30:00+05:30"},
      {kNewfoundland, utc(2024, 1, 1, 2, 0, 0), "2023-12-31T22:30:00-03:30"},
      {kBerlin, structs::ZeroTime(), "0001-01-01T00:00:00Z"},
      {kNewfoundland, structs::ZeroTime(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    EXPECT_EQ(structs::FormatRfc3339(c.t), c.text) << c.tz;
    // Every formatted text reads back as the same instant.
    auto back = structs::ParseRfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(TimeTest, ParsesRfc3339OffsetsAndRejectsMalformedText) {
  TzGuard tz(kBerlin);
  EXPECT_EQ(structs::ParseRfc3339("2024-07-15T14:00:00+02:00"), utc(2024, 7, 15, 12, 0, 0));
  EXPECT_EQ(structs::ParseRfc3339("2024-07-15T12:00:00Z"), utc(2024, 7, 15, 12, 0, 0));
  EXPECT_EQ(structs::ParseRfc3339("2024-07-15t12:00:00z"), utc(2024, 7, 15, 12, 0, 0));
  EXPECT_EQ(structs::ParseRfc3339("2024-07-15T08:30:00-03:30"), utc(2024, 7, 15, 12, 0, 0));
  // Nine fraction digits are accepted; precision beyond microseconds is dropped.
  EXPECT_EQ(structs::ParseRfc3339("2024-07-15T12:00:00.123456789Z"), utc(2024, 7, 15, 12, 0, 0, 123456));
  EXPECT_EQ(structs::ParseRfc3339("0001-01-01T00:00:00Z"), structs::ZeroTime());

  // Among these, the offset needs its colon, a dot needs one to nine digits after it, and the day
  // must exist in that year: 2023 has no 29 February.
  for (const char* bad : {"", "2024-07-15", "2024-07-15T12:00:00", "2024-07-15 12:00:00Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                          "2024-01-01T00:00:00+0200", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z",
                          "2024-01-01T00:00:00Zjunk", "24-01-01T00:00:00Z", "2024-01-01T00:00:00+25:00"}) {
    EXPECT_FALSE(structs::ParseRfc3339(bad)) << bad;
  }
}

TEST(TimeTest, DatabaseDateTimeIsLocalWithMilliseconds) {
  TzGuard tz(kBerlin);
  // The last 999 microseconds are cut, not rounded, so the text ends in .250 and not .251.
  const TimePoint summer = utc(2024, 7, 15, 12, 0, 0, 250999);
  EXPECT_EQ(structs::FormatDbDateTime(summer), "2024-07-15 14:00:00.250");
  EXPECT_EQ(structs::ParseDbDateTime("2024-07-15 14:00:00.250"), utc(2024, 7, 15, 12, 0, 0, 250000));
  EXPECT_EQ(structs::ParseDbDateTime("2024-01-15 13:00:00"), utc(2024, 1, 15, 12, 0, 0));
  // A date alone means local midnight, which in Berlin's winter is 23:00 UTC on the day before.
  EXPECT_EQ(structs::ParseDbDateTime("2024-01-15"), utc(2024, 1, 14, 23, 0, 0));
  EXPECT_EQ(structs::ParseDbDateTime("0000-00-00 00:00:00"), structs::ZeroTime());
  EXPECT_EQ(structs::ParseDbDateTime(structs::FormatDbDateTime(structs::ZeroTime())), structs::ZeroTime());
  for (const char* bad : {"", "2024-07-15T14:00:00", "2024-07-15 14:00", "2024-02-30 00:00:00", "x"})
    EXPECT_FALSE(structs::ParseDbDateTime(bad)) << bad;
}

// mktime() with tm_isdst = -1 is the reference; the parser remembers an offset between calls, so the
// table runs in order: far from a change, then the hours around the changes (the skipped and the
// doubled hour), then the same texts again under other zones.
TEST(TimeTest, DatabaseDateTimeAgreesWithMktimeAroundOffsetChangesAndZoneSwitches) {
  // Lets the C library convert local fields under the current TZ. A tm_isdst of -1 makes it decide
  // about summer time itself. For 1969-12-31 23:59:59 in UTC the correct result is -1, the same
  // value mktime() uses for failure.
  auto reference = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return TimePoint{seconds{std::mktime(&tm)}};
  };
  struct Wall {
    int y, mo, d, h, mi, s;
  };
  // 2:30 on 31 March is skipped and on 27 October doubled in Berlin; 2:30 on 10 March is skipped
  // and 1:30 on 3 November doubled in Newfoundland. The last rows lie around second 0 and past the
  // range of a signed 32-bit count.
  const std::vector<Wall> walls = {
      {2024, 7, 15, 14, 0, 0},  {2024, 7, 16, 9, 30, 5},  {2024, 3, 28, 12, 0, 0}, {2024, 3, 31, 1, 59, 59},
      {2024, 3, 31, 2, 30, 0},  {2024, 3, 31, 3, 0, 0},   {2024, 4, 1, 0, 0, 0},   {2024, 10, 27, 2, 30, 0},
      {2024, 10, 27, 3, 0, 1},  {2024, 10, 25, 23, 0, 0}, {2024, 10, 31, 12, 0, 0}, {2024, 11, 3, 1, 30, 0},
      {2024, 3, 10, 2, 30, 0},  {1970, 1, 1, 0, 0, 0},    {1969, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8},
  };
  // Berlin comes first and last, so an offset remembered from another zone would show up as a
  // wrong result.
  for (const char* zone : {kBerlin, kNewfoundland, kIndia, kUtc, kBerlin}) {
    TzGuard tz(zone);
    for (const auto& w : walls) {
      char text[32];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", w.y, w.mo, w.d, w.h, w.mi, w.s);
      SCOPED_TRACE(std::string(zone) + " " + text);
      EXPECT_EQ(structs::ParseDbDateTime(text), reference(w.y, w.mo, w.d, w.h, w.mi, w.s));
    }
  }
}

TEST(TimeTest, NowKeepsWholeMilliseconds) {
  const TimePoint now = structs::Now();
  // The count is in microseconds, so a remainder of 0 means that the database text, with its three
  // decimals, loses nothing of such a time.
  EXPECT_EQ(now.time_since_epoch().count() % 1000, 0);
  EXPECT_FALSE(structs::IsZeroTime(now));
  EXPECT_TRUE(structs::IsZeroTime(TimePoint{sys_days{year{1} / 1 / 1}}));
}

}  // namespace
