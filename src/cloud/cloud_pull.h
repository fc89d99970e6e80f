// Writing cloud trigger documents into the local table: the worker the
// two-way sync shares, the two restore pulls, and the conflict step that
// logs conflicts and carries out the user's decisions.
//
// Network operations are plain blocking functions; synchronous callers run
// them through the *_blocking bridges below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud_context.h"
#include "cloud_documents.h"
#include "conflict_queue.h"
#include "firestore.h"
#include "mappings.h"
#include "result.h"
#include "runtime.h"

namespace brevora {

struct ApplyCounts {
  uint64_t new_count = 0;    // written, the trigger was not in the table before
  uint64_t other_count = 0;  // written over an existing trigger, or (sync mode) examined and left
  uint64_t written = 0;      // rows actually written
};

// Upserts the cloud documents whose trigger is not in conflict: all of them
// in restore mode, in sync mode only local triggers whose cloud copy is
// strictly newer and different. Per-document failures, and documents
// without a trigger, are passed over. Writes nothing when the stored sign-in
// is no longer the manager's user (check_same_account's error); also "User
// ID not set".
Result<ApplyCounts> apply_cloud_changes(CloudSyncManager& manager, const std::vector<FirestoreDocument>& cloud,
                                        const std::vector<StoredMapping>& local,
                                        const std::vector<SyncConflict>& conflicts, bool restore_mode);

// The content a cloud document holds for the local table. Errors: "Sensitive
// mapping missing encrypted data", "Invalid encrypted data", "Non-sensitive
// mapping missing plaintext data".
struct CloudCopy {
  ReplacementFormat format = 0;
  bool is_sensitive = false;
  std::vector<uint8_t> data;  // the sealed bytes, or the UTF-8 text
};
Result<CloudCopy> read_cloud_copy(const FirestoreDocument& document);
// The upsert that keeps an existing row's created_at. Errors: "Failed to
// upsert mapping", "Failed to get mapping ID after upsert".
Status upsert_cloud_copy(Connection& db, const std::string& trigger, const CloudCopy& copy, int64_t updated_at,
                         int64_t now);

// "1 trigger restored from Nolmark cloud", "{n} triggers restored from
// Nolmark cloud"; nothing for 0.
std::optional<std::string> restored_toast_text(uint64_t count);

struct PullSummary {
  ApplyCounts counts;
  size_t conflicts = 0;
  bool applied = false;  // false: the apply failed and nothing was announced
};

// The pull after a sign-in, and the triggers editor's on its load and
// Cancel: lists the cloud triggers and logs the conflicts; a local row
// takes a cloud copy only when that is newer (`updated_at`), and a cloud
// trigger missing here is added unless this device synced it before (then
// it was deleted here and stays deleted); a document that cannot become a
// trigger is left out. Restored triggers are announced in a toast and the
// typing engine reloaded when rows changed. Errors: "Firestore client not
// initialized", "User ID not set", "Failed to fetch remote mappings" (cause
// beneath), "Failed to get local mappings" (cause beneath).
Result<PullSummary> pull_cloud_mappings(CloudSyncManager& manager);

inline Result<PullSummary> pull_cloud_mappings_blocking(CloudSyncManager& manager) {
  return block_on([&] { return pull_cloud_mappings(manager); });
}

// ---- Conflicts in a sync ----------------------------------------------------------

// The trigger under which "Keep Both" keeps the cloud copy: "{trigger}_cloud",
// or "{trigger}_cloud2", "_cloud3"... when taken by another replacement (one
// that already holds this very copy is used again).
Result<std::string> keep_both_trigger(Connection& db, const std::string& trigger, const CloudCopy& copy);

// Carries out a decision on the two copies: Use Local writes the local copy
// to the cloud; Use Cloud writes the cloud copy into the local table; Keep
// Both keeps the local copy under the trigger on both sides and the cloud
// copy under keep_both_trigger, also on both sides.
Status apply_conflict_decision(CloudSyncManager& manager, const StoredMapping& local, const FirestoreDocument& cloud,
                               uint8_t choice);

struct ConflictStep {
  std::unordered_set<std::string> handled;    // logged, or decided and carried out
  std::unordered_set<std::string> local_won;  // logged, the local copy newer: the push sends it
  std::vector<std::string> errors;            // texts for the sync's result
  uint64_t decisions_applied = 0;
  bool local_changed = false;  // a decision wrote into the local table
};

// The sync's conflict step: queues the conflicts, logs each once (by the
// newer copy, or with the user's decision), carries out every waiting
// decision whose trigger still differs between the two sides, drops
// decisions that are done, and takes the handled conflicts off the queue.
// The pull and the push of the same run leave alone every conflict trigger
// that is not in `local_won`.
ConflictStep handle_sync_conflicts(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                                   const std::vector<FirestoreDocument>& cloud,
                                   const std::vector<SyncConflict>& conflicts);

}  // namespace brevora
