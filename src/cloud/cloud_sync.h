// One two-way sync run of the triggers with the user's cloud collection.
// The record of the last clean sync, the run's plan, pacing, statistics,
// the device's cloud record and the background requests each have their
// own unit; this header brings them along for the callers of a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "app_version.h"
#include "cloud_context.h"
#include "cloud_documents.h"
#include "device_registration.h"
#include "firestore.h"
#include "mappings.h"
#include "result.h"
#include "runtime.h"
#include "sync_metadata.h"
#include "sync_pacing.h"
#include "sync_plan.h"
#include "sync_requests.h"
#include "sync_statistics.h"
#include "synced_triggers.h"

namespace brevora {

inline constexpr size_t kMaxSyncTriggerBytes = 100;
inline constexpr size_t kMaxSyncReplacementBytes = 10'000;
inline constexpr size_t kMaxSyncDocumentBytes = 1'000'000;

// One run. Runs never overlap, in the whole process: a run called while
// another is under way waits for it to end. Errors: "Firestore client not
// initialized", "User ID not set", "Failed to get local mappings" (cause
// beneath). Everything else is collected in the result's `errors`; the run
// goes on where it can. A run whose account is no longer the one signed in
// (also when it waited for its turn behind a sign-out) stops with
// `account_changed` set.
Result<SyncResult> sync_mappings(CloudSyncManager& manager, const SyncPacing& pacing = {});

inline Result<SyncResult> block_on_sync_mappings(CloudSyncManager& manager, const SyncPacing& pacing = {}) {
  return block_on([&] { return sync_mappings(manager, pacing); });
}

// The same run, for a caller that must not wait long: a run under way is
// waited for only until `wait_until`. Nothing, and nothing done, when that
// run still goes on then.
std::optional<Result<SyncResult>> sync_mappings_unless_busy(CloudSyncManager& manager,
                                                            std::chrono::steady_clock::time_point wait_until,
                                                            const SyncPacing& pacing = {});

inline std::optional<Result<SyncResult>> block_on_sync_mappings_unless_busy(
    CloudSyncManager& manager, std::chrono::steady_clock::time_point wait_until) {
  return block_on([&] { return sync_mappings_unless_busy(manager, wait_until); });
}

// Waits until no run of sync_mappings is under way on any thread, or until
// `deadline`; true when none is. The exit waits for a run in flight rather
// than pushing every trigger a second time beside it.
bool wait_for_running_syncs(std::chrono::steady_clock::time_point deadline);

}  // namespace brevora
