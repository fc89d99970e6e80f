/*
 * Blocks the calling thread for the pauses between sync requests, measured on the steady clock so
 * that changes to the system time do not matter.
 */
#include "sync_pacing.h"

#include <algorithm>
#include <string>
#include <thread>

#include "console.h"

namespace brevora {

void wait_out_gap(std::chrono::steady_clock::time_point mark, std::chrono::milliseconds gap) {
  auto due = mark + gap;
  auto now = std::chrono::steady_clock::now();
  if (now < due) std::this_thread::sleep_for(due - now);
}

std::chrono::milliseconds pause_before_retry(int attempt, std::chrono::milliseconds wait, const SyncPacing& pacing) {
  auto ms = std::min(wait, pacing.max_retry_wait);
  write_stderr_line("[SYNC_ERROR] Retry attempt " + std::to_string(attempt) + " failed, waiting " +
                    std::to_string(ms.count()) + "ms before retry");
  std::this_thread::sleep_for(ms);
  // Doubles the uncapped wait; the defaults give 1000, 2000 and 4000 ms.
  return wait * 2;
}

}  // namespace brevora
