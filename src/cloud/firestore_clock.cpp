// The system clock behind cloud times; kept apart from the typed-value reader
// so that reader includes no system header and builds anywhere.
#include <windows.h>

#include "firestore_value.h"

namespace brevora {

CloudTime cloud_now() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER ticks;
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;
  uint64_t since_epoch = ticks.QuadPart - kEpochTicks;
  return CloudTime{static_cast<int64_t>(since_epoch / 10'000'000),
                   static_cast<uint32_t>(since_epoch % 10'000'000) * 100};
}

}  // namespace brevora
