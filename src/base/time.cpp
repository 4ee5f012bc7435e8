#include "base/time.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace structs {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long micros = 0;        // 0..999999
  long offsetSeconds = 0;  // east of UTC
};

// Broken-down local time of t, with the zone's offset at that instant.
Fields localFields(TimePoint t) {
  const auto secs = floor<seconds>(t);
  Fields f;
  f.micros = static_cast<long>((t - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  f.year = tm.tm_year + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  f.offsetSeconds = tm.tm_gmtoff;
  return f;
}

// Reads exactly `width` decimal digits at text[pos]; advances pos.
bool digits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  pos += width;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Reads ".ddd..." (1 to 9 digits) when present; keeps microsecond precision.
bool fraction(std::string_view text, std::size_t& pos, long& micros) {
  micros = 0;
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  std::size_t n = 0;
  long value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (n < 6) value = value * 10 + (text[pos] - '0');
    ++n;
    ++pos;
  }
  if (n == 0 || n > 9) return false;
  for (std::size_t i = n; i < 6; ++i) value *= 10;
  micros = value;
  return true;
}

bool validClock(const Fields& f) {
  const std::chrono::year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{unsigned(f.month)},
                                        std::chrono::day{unsigned(f.day)}};
  return ymd.ok() && f.hour < 24 && f.minute < 60 && f.second < 60;
}

// The instant the fields name when read as UTC wall-clock time.
TimePoint asUtc(const Fields& f) {
  const std::chrono::sys_days date{std::chrono::year{f.year} / std::chrono::month{unsigned(f.month)} /
                                   std::chrono::day{unsigned(f.day)}};
  return TimePoint{date} + std::chrono::hours{f.hour} + std::chrono::minutes{f.minute} + seconds{f.second} +
         microseconds{f.micros};
}

// The zone's offset at `t` (seconds east of UTC).
long offsetAt(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// A span of instants over which the local zone has one offset, remembered per thread: mktime() reads
// the zone file's status again on every call (a file system lookup per database time cell), while
// localtime_r() keeps the zone loaded. The span belongs to the TZ text it was found under.
struct SteadyOffset {
  std::string tz;  // TZ as it was (empty and unset alike)
  bool tzSet = false;
  std::time_t from = 1, to = 0;  // empty until the first lookup
  long offset = 0;
};

// Within this distance of a span's ends a local time may have a second reading (zones shift by at
// most a day, Samoa's date-line move included), so only times further in use the span.
constexpr std::time_t kSpanMargin = 26 * 3600;
constexpr std::time_t kSpanHalfWidth = 4 * 86400;

// The instant the fields name when read as local wall-clock time (as mktime with tm_isdst = -1).
std::optional<TimePoint> asLocal(const Fields& f) {
  thread_local SteadyOffset steady;
  const char* tz = std::getenv("TZ");
  if ((tz != nullptr) != steady.tzSet || (tz && steady.tz != tz)) {
    steady = SteadyOffset{};
    steady.tzSet = tz != nullptr;
    if (tz) steady.tz = tz;
  }
  const std::time_t wall = static_cast<std::time_t>(asUtc(Fields{f.year, f.month, f.day, f.hour, f.minute,
                                                                  f.second, 0, 0})
                                                        .time_since_epoch()
                                                        .count() /
                                                    1000000);
  const std::time_t guess = wall - steady.offset;
  if (guess >= steady.from + kSpanMargin && guess <= steady.to - kSpanMargin) {
    return TimePoint{seconds{guess}} + microseconds{f.micros};
  }

  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t tt = std::mktime(&tm);
  if (tt == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  // A new span around this time when the offset is the same days before and after it (no zone
  // changes its offset twice within days).
  const long offset = tm.tm_gmtoff;
  if (offsetAt(tt - kSpanHalfWidth) == offset && offsetAt(tt + kSpanHalfWidth) == offset) {
    steady.from = tt - kSpanHalfWidth;
    steady.to = tt + kSpanHalfWidth;
    steady.offset = offset;
  }
  return TimePoint{seconds{tt}} + microseconds{f.micros};
}

}  // namespace

TimePoint ZeroTime() {
  return TimePoint{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
}

bool IsZeroTime(TimePoint t) { return t == ZeroTime(); }

TimePoint Now() {
  return floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string FormatRfc3339(TimePoint t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  const Fields f = localFields(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                        f.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (f.micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", f.micros);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (f.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const long abs = f.offsetSeconds < 0 ? -f.offsetSeconds : f.offsetSeconds;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", f.offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<TimePoint> ParseRfc3339(std::string_view text) {
  Fields f;
  std::size_t pos = 0;
  if (!digits(text, pos, 4, f.year) || !expect(text, pos, '-') || !digits(text, pos, 2, f.month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, f.day))
    return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!digits(text, pos, 2, f.hour) || !expect(text, pos, ':') || !digits(text, pos, 2, f.minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, f.second) || !fraction(text, pos, f.micros))
    return std::nullopt;
  if (pos >= text.size()) return std::nullopt;
  long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    int hh = 0, mm = 0;
    if (!digits(text, pos, 2, hh) || !expect(text, pos, ':') || !digits(text, pos, 2, mm) || hh > 23 || mm > 59)
      return std::nullopt;
    offset = (hh * 3600L + mm * 60L) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size() || !validClock(f)) return std::nullopt;
  return asUtc(f) - seconds{offset};
}

std::string FormatDbDateTime(TimePoint t) {
  if (IsZeroTime(t)) return "0000-00-00 00:00:00.000";
  const Fields f = localFields(t);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", f.year, f.month, f.day, f.hour,
                              f.minute, f.second, f.micros / 1000);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<TimePoint> ParseDbDateTime(std::string_view text) {
  Fields f;
  std::size_t pos = 0;
  if (!digits(text, pos, 4, f.year) || !expect(text, pos, '-') || !digits(text, pos, 2, f.month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, f.day))
    return std::nullopt;
  if (pos < text.size()) {
    if (!expect(text, pos, ' ') || !digits(text, pos, 2, f.hour) || !expect(text, pos, ':') ||
        !digits(text, pos, 2, f.minute) || !expect(text, pos, ':') || !digits(text, pos, 2, f.second) ||
        !fraction(text, pos, f.micros) || pos != text.size())
      return std::nullopt;
  }
  if (f.year == 0 && f.month == 0 && f.day == 0) return ZeroTime();
  if (!validClock(f)) return std::nullopt;
  return asLocal(f);
}

}  // namespace structs
