// Two-way sync of the triggers with the user's cloud collection, the
// device's sync record in the cloud, and the background sync requests.
#pragma once

#include <chrono>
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
#include "firestore.h"
#include "mappings.h"
#include "result.h"
#include "runtime.h"

namespace brevora {

inline constexpr const char* kSyncMetadataCollection = "sync_metadata";
inline constexpr size_t kMaxSyncTriggerBytes = 100;
inline constexpr size_t kMaxSyncReplacementBytes = 10'000;
inline constexpr size_t kMaxSyncDocumentBytes = 1'000'000;
inline constexpr int kSyncAttempts = 4;
// The triggers present on both sides after this device's last clean sync
// of the account signed in now: {"<uid>": {"at": unix seconds, "ids":
// [trigger...], "held": [trigger...]}}. "at" is the time the run began
// (before its listing), so an edit made while it ran counts as made after
// it; "held" are the triggers the run left in conflict.
//
// A cloud copy is deleted only for a trigger named here and gone locally,
// so the record must never outlive the session it describes: sign-out's
// reset clears it, and the first run for another account drops it. Without
// a record a run deletes nothing on either side.
inline constexpr const char* kSyncedTriggersSetting = "sync_synced_triggers";

// The waits of one run. The defaults are the service's pacing; tests shorten them.
struct SyncPacing {
  std::chrono::milliseconds write_gap{1000};
  std::chrono::milliseconds delete_gap{100};
  std::chrono::milliseconds first_retry_wait{1000};
  std::chrono::milliseconds max_retry_wait{10'000};
};

struct SyncResult {
  std::vector<std::string> errors;
  uint64_t mappings_pushed = 0;
  uint64_t conflicts_detected = 0;
  uint64_t cloud_count = 0;
  uint64_t local_count = 0;
  uint64_t pull_other_count = 0;
  uint64_t pulled_new = 0;        // cloud triggers this device had not seen, added locally
  uint64_t cloud_deleted = 0;     // cloud documents of triggers deleted here since the last sync
  uint64_t local_deleted = 0;     // local rows of triggers another device deleted
  std::vector<SkippedTrigger> skipped;  // local triggers the cloud cannot hold under their id
  bool listing_complete = true;   // false: the run deleted nothing on this device
  std::optional<Error> failure;   // the first failure, for the error toast's advice
};

struct SyncedTriggers {
  int64_t at = 0;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> held;
};
// This account's record of the last clean sync; nothing when there is none
// or it cannot be read.
std::optional<SyncedTriggers> read_synced_triggers(Connection& db, const std::string& user_id);
// Forgets every account's record, so that the next run is a first sync.
Status clear_synced_triggers(Connection& db);

// Local triggers that share one cloud document id (the id scheme maps "a/b"
// and "a_SLASH_b" alike), with each other or with a listed document of
// another trigger. Neither copy can be synced without overwriting the other,
// so such triggers are reported as skipped and left alone on both sides.
std::vector<SkippedTrigger> find_document_id_collisions(const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud);

// The local rows and that record, read under one lock so that they agree;
// records of other accounts are dropped on the way.
// Error "Failed to get local mappings" (cause beneath).
struct LocalSyncState {
  std::vector<StoredMapping> rows;
  std::optional<SyncedTriggers> synced;
};
Result<LocalSyncState> read_local_sync_state(const DatabaseHandle& database, const std::string& user_id);

// Takes out of `conflicts` those where this device's copy is as it was after
// the last clean sync (the row's updated_at not after its time, the trigger
// synced then and not left in conflict) and the cloud copy's `updated_at` is
// newer: another device edited it, so the newer copy replaces this one by
// the ordinary pull. Both copies changed since that sync stays a conflict.
std::vector<SyncConflict> drop_conflicts_unchanged_here(std::vector<SyncConflict> conflicts,
                                                        const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud,
                                                        const std::optional<SyncedTriggers>& synced);

// Cloud documents of triggers that are not local and that this account's
// last clean sync did not hold: another device's new triggers. One that the
// record holds and that is missing here was deleted here, and is left out.
std::vector<FirestoreDocument> unseen_cloud_documents(const std::vector<FirestoreDocument>& cloud,
                                                      const std::unordered_set<std::string>& local,
                                                      const std::optional<SyncedTriggers>& synced);

// "error" when the run collected errors, else "conflict" with conflicts, else "success".
std::string sync_status(const SyncResult& result);

// One run. Errors: "Firestore client not initialized", "User ID not set",
// "Failed to get local mappings" (cause beneath). Everything else is
// collected in the result's `errors`; the run goes on where it can.
Result<SyncResult> sync_mappings(CloudSyncManager& manager, const SyncPacing& pacing = {});

inline Result<SyncResult> block_on_sync_mappings(CloudSyncManager& manager, const SyncPacing& pacing = {}) {
  return block_on([&] { return sync_mappings(manager, pacing); });
}

// Waits until no run of sync_mappings is under way on any thread, or until
// `deadline`; true when none is. The exit waits for a run in flight rather
// than pushing every trigger a second time beside it.
bool wait_for_running_syncs(std::chrono::steady_clock::time_point deadline);

// Reads this device's sync record, derives the new one from it and the run,
// and writes it whole. Only the opening checks and the write can fail.
Status update_sync_metadata(CloudSyncManager& manager, const SyncResult& result, const SyncPacing& pacing = {});

// Sends the device registration with the current switches.
// Errors: "Failed to get auth token" (cause), "No auth token available",
// the hardware id's and register_device's own.
Status update_device_registration(CloudSyncManager& manager);
inline Status block_on_update_device_registration(CloudSyncManager& manager) {
  return block_on([&] { return update_device_registration(manager); });
}

// The toast text of a failed run: "{title}\n\n{advice}".
std::string sync_error_toast_text(const Error& error);

// The body of the detached thread: registration, sync, error toast.
void background_sync_thread(std::string id_token, std::string user_id);

// Starts one background sync when a usable sign-in is stored; returns at
// once and reports nothing to the caller. Takes the database lock briefly:
// the caller must hold neither it nor the typing engine's state.
void request_background_sync();

// Drops a deferred sync, if one is waiting, and requests one at once.
void flush_sync_debouncer();

}  // namespace brevora
