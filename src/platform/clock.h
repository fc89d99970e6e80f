// Wall-clock helpers: Unix seconds for the database, local time for logs,
// the proleptic Gregorian calendar and RFC 3339 texts.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevora {

int64_t unix_now();
// "2024-01-31 23:59:59" in UTC; nothing outside the years 1 to 9999.
std::optional<std::string> format_utc_time(int64_t unix_seconds);

// ---- The calendar -----------------------------------------------------------------

bool is_leap_year(int64_t year);
// Month 1 to 12.
unsigned days_in_month(int64_t year, unsigned month);
// Days since 1970-01-01 of a proleptic Gregorian date, negative before it.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1, day = 1;
};
CivilDate civil_from_days(int64_t days);

// ---- RFC 3339 -----------------------------------------------------------------------

// A UTC point in time with its fraction of a second.
struct UtcTime {
  int64_t seconds = 0;  // Unix seconds
  uint32_t nanos = 0;   // 0 to 999,999,999

  static UtcTime from_unix(int64_t s) { return {s, 0}; }
  auto operator<=>(const UtcTime&) const = default;
};

// RFC 3339: a four-digit year, two-digit month, day, hours, minutes and
// seconds, "T"/"t"/space between date and time, any number of fraction
// digits (nanoseconds kept, the rest dropped), then "Z"/"z" or a numeric
// offset of at most 23:59; the result is UTC. A leap second reads as the
// last second of its minute.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// "2025-03-01T14:05:09.120+00:00": UTC with the offset written +00:00 and
// 0, 3, 6 or 9 fraction digits, as few as the time needs.
std::string format_rfc3339(UtcTime time);

}  // namespace brevora
