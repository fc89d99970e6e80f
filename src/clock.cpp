/*
 * Gives the current time as whole Unix seconds or as local text.
 */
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
  // The text takes 23 characters and a terminator, so 32 is enough.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

}  // namespace brevora
