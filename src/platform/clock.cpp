/*
 * Converts between Unix seconds, calendar dates and RFC 3339 texts. Parsing checks the fields,
 * turns the date into a day number with days_from_civil and adds the time of day less the offset;
 * formatting splits the seconds into day and remainder and goes back through civil_from_days.
 * These two functions share the same March-based eras, so a change to one needs its counterpart in
 * the other.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>

namespace brevora {

int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> format_utc_time(int64_t unix_seconds) {
  using namespace std::chrono;
  // Seconds of 0001-01-01 and of 10000-01-01 since 1970.
  constexpr int64_t kFirst = -62135596800;
  constexpr int64_t kPastLast = 253402300800;
  if (unix_seconds < kFirst || unix_seconds >= kPastLast) return std::nullopt;
  const sys_seconds time{seconds(unix_seconds)};
  // floor rounds towards the past, so the time of day is never negative: -1 gives day -1 and
  // 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return std::string(buffer);
}

// ---- The calendar -----------------------------------------------------------------

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Eras of 400 years repeat exactly, so the arithmetic runs within one era
// counted from March (the leap day then ends the year).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
  // -400 / 400, era -1, year of era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // Months count from March as 0 to February as 11, the -3 relying on unsigned wrap-around. (153 *
  // m + 2) / 5 is the number of days before month m: 31 for April, m = 1.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days; 1970-01-01 is day 719468 counted from 0000-03-01, so subtracting that
  // makes it day 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  // Leap days are taken out before dividing by 365. The last term matters only on day 146096, the
  // leap day closing the era: 145999 / 365 gives year 399, where 146000 would give 400.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula: day 30 gives 152 / 153 = 0, March, and day 31 gives 157 / 153 = 1,
  // April.
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  CivilDate date;
  date.day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  date.month = month_from_march + (month_from_march < 10 ? 3 : -9);
  date.year = static_cast<int64_t>(year_of_era) + era * 400 + (date.month <= 2);
  return date;
}

// ---- RFC 3339 -----------------------------------------------------------------------

namespace {

bool read_digits(std::string_view text, size_t& pos, size_t count, unsigned& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

// A mismatch leaves pos where it was, so the parser can probe for an optional "." or "Z" and then
// try something else.
bool read_one_of(std::string_view text, size_t& pos, std::string_view accepted) {
  if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !read_one_of(text, pos, "-") || !read_digits(text, pos, 2, month) ||
      !read_one_of(text, pos, "-") || !read_digits(text, pos, 2, day) || !read_one_of(text, pos, "Tt ") ||
      !read_digits(text, pos, 2, hour) || !read_one_of(text, pos, ":") || !read_digits(text, pos, 2, minute) ||
      !read_one_of(text, pos, ":") || !read_digits(text, pos, 2, second))
    return std::nullopt;
  // The month must be tested before days_in_month uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  uint32_t nanos = 0;
  if (read_one_of(text, pos, ".")) {
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are dropped without rounding; shorter fractions are padded below,
      // so ".5" ends as 500000000.
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (!read_one_of(text, pos, "Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned offset_hours, offset_minutes;
    if (!read_digits(text, pos, 2, offset_hours) || !read_one_of(text, pos, ":") ||
        !read_digits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
      return std::nullopt;
    offset = sign * static_cast<int64_t>(offset_hours * 3600 + offset_minutes * 60);
  }
  if (pos != text.size()) return std::nullopt;
  if (second == 60) second = 59;
  // Local time less its offset is UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600, 23:00
  // on the day before.
  const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return UtcTime{seconds, nanos};
}

std::string format_rfc3339(UtcTime time) {
  // Rounds down for negative times too, keeping rest within 0 to 86399: -1 gives day -1 and rest
  // 86399.
  const int64_t days = time.seconds >= 0 ? time.seconds / 86400 : -((-time.seconds + 86399) / 86400);
  const int64_t rest = time.seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(date.year), date.month,
                date.day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
                static_cast<unsigned>(rest % 60));
  std::string out = buffer;
  const uint32_t nanos = time.nanos % 1'000'000'000;
  if (nanos != 0) {
    char fraction[16];
    // Picks the shortest group that loses nothing: 120000000 prints as ".120", 1500000 as
    // ".001500".
    if (nanos % 1'000'000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%06u", nanos / 1'000);
    else
      std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
    out += fraction;
  }
  out += "+00:00";
  return out;
}

}  // namespace brevora
