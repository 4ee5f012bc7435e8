#pragma once
// Points in time as the records carry them: microsecond precision, wide enough for the zero time of
// year 1 ("never set"), which is what an unset or NULL date-time column reads as.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace structs {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z, the value of a time that was never set.
TimePoint ZeroTime();
bool IsZeroTime(TimePoint t);

// The current time, truncated to milliseconds (what a DATETIME(3) column keeps).
TimePoint Now();

// RFC 3339 in the server's local zone with its offset ("Z" when the offset is zero), fractional seconds
// with trailing zeros dropped; the zero time is always "0001-01-01T00:00:00Z".
std::string FormatRfc3339(TimePoint t);
// Parses RFC 3339 text with "Z" or a numeric offset; nullopt when the text is not one.
std::optional<TimePoint> ParseRfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS.mmm" in the server's local zone, the form a DATETIME(3) column stores.
std::string FormatDbDateTime(TimePoint t);
// Reads the database's date-time text (fraction optional) as local time; "0000-00-00..." gives zero.
std::optional<TimePoint> ParseDbDateTime(std::string_view text);

}  // namespace structs
