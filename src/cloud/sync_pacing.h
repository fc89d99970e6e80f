// The waits of a sync run: the gaps between its writes and deletions, and
// the retries of a request the service may answer differently next time.
#pragma once

#include <chrono>

#include "sync_error_advice.h"

namespace brevora {

inline constexpr int kSyncAttempts = 4;

// The defaults are the service's pacing; tests shorten them.
struct SyncPacing {
  std::chrono::milliseconds write_gap{1000};
  std::chrono::milliseconds delete_gap{100};
  std::chrono::milliseconds first_retry_wait{1000};
  std::chrono::milliseconds max_retry_wait{10'000};
};

// Sleeps until `gap` has passed since `mark`; returns at once when it has.
void wait_out_gap(std::chrono::steady_clock::time_point mark, std::chrono::milliseconds gap);

// Says on stderr that attempt `attempt` (from 1) failed, sleeps `wait`
// (at most the pacing's longest) and returns the next attempt's wait.
std::chrono::milliseconds pause_before_retry(int attempt, std::chrono::milliseconds wait, const SyncPacing& pacing);

// Runs `attempt` (returning a Result) until it succeeds, fails with an error
// that is not worth another try, or has run kSyncAttempts times; the waits
// between the tries double from the pacing's first one. The last outcome is
// returned.
template <typename Attempt>
auto retry_sync_request(const SyncPacing& pacing, Attempt&& attempt) -> decltype(attempt()) {
  auto wait = pacing.first_retry_wait;
  for (int tried = 1;; ++tried) {
    auto outcome = attempt();
    if (outcome || tried >= kSyncAttempts || !is_retryable_sync_error(outcome.error())) return outcome;
    wait = pause_before_retry(tried, wait, pacing);
  }
}

}  // namespace brevora
