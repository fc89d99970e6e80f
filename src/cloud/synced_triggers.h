// The record of this device's last clean sync: which triggers were on both
// sides then, kept in the settings per account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "database.h"
#include "mappings.h"
#include "result.h"
#include "settings_keys.h"

namespace brevora {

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
// The record is kept under kSyncedTriggersSetting.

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

// Records the triggers on both sides at the end of a clean run: the rows
// among `rows` that are `in_cloud`, those of them `held` in conflict, and
// the run's start `at`. Any other account's record is dropped.
Status write_synced_triggers(Connection& db, const std::string& user_id, const std::vector<StoredMapping>& rows,
                             const std::unordered_set<std::string>& in_cloud,
                             const std::unordered_set<std::string>& held, int64_t at);

// The local rows and that record, read under one lock so that they agree;
// records of other accounts are dropped on the way.
// Error "Failed to get local mappings" (cause beneath).
struct LocalSyncState {
  std::vector<StoredMapping> rows;
  std::optional<SyncedTriggers> synced;
};
Result<LocalSyncState> read_local_sync_state(const DatabaseHandle& database, const std::string& user_id);

}  // namespace brevora
