#include "clock.h"

#include <windows.h>

#include <chrono>
#include <cstdio>

namespace brevora {

int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string local_timestamp_ms() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

std::optional<std::string> format_utc_time(int64_t unix_seconds) {
  using namespace std::chrono;
  // Seconds of 0001-01-01 and of 10000-01-01 since 1970.
  constexpr int64_t kFirst = -62135596800;
  constexpr int64_t kPastLast = 253402300800;
  if (unix_seconds < kFirst || unix_seconds >= kPastLast) return std::nullopt;
  const sys_seconds time{seconds(unix_seconds)};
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

}  // namespace brevora
