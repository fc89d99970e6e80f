#include "cloud_sync.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "auth_token.h"
#include "clock.h"
#include "cloud_documents.h"
#include "cloud_pull.h"
#include "console.h"
#include "database.h"
#include "logging.h"
#include "sync_error_advice.h"
#include "toast_queue.h"

namespace brevora {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void add_error(SyncResult& result, std::string text, const Error& cause) {
  result.errors.push_back(std::move(text));
  if (!result.failure) result.failure = cause;
}

Result<FirestoreListing> list_with_retries(const FirestoreClient& client, const std::string& path,
                                           const std::string& context, const SyncPacing& pacing) {
  return retry_sync_request(pacing, [&]() -> Result<FirestoreListing> {
    auto listed = list_collection(client, path);
    if (!listed) return std::move(listed).error().wrap(context);
    return listed;
  });
}

Result<std::vector<StoredMapping>> read_rows_for(CloudSyncManager& manager, Connection& db) {
  if (Status same = check_same_account(db, *manager.user_id); !same) return std::move(same).error();
  return list_mappings(db);
}

std::unordered_set<std::string> trigger_set(const std::vector<StoredMapping>& rows) {
  std::unordered_set<std::string> set;
  for (const StoredMapping& row : rows) set.insert(row.trigger);
  return set;
}

Status delete_local_row(Connection& db, const std::string& trigger, int64_t synced_at) {
  // Only a row nobody changed here since the last clean sync: an edit made
  // meanwhile is pushed back instead of lost.
  auto statement = db.prepare("DELETE FROM mappings WHERE trigger = ? AND (updated_at IS NULL OR updated_at <= ?)");
  if (!statement) return std::move(statement).error();
  if (Status b = statement->bind_text(1, trigger); !b) return b;
  if (Status b = statement->bind_int64(2, synced_at); !b) return b;
  return statement->run();
}

// Why a row must not be pushed, as the "[SECURITY]" line; nothing when it may.
std::optional<std::string> push_limit_problem(const StoredMapping& row) {
  if (row.trigger.size() > kMaxSyncTriggerBytes)
    return "[SECURITY] Skipping mapping - trigger too long (" + std::to_string(row.trigger.size()) + " chars)";
  if (row.is_sensitive) {
    if (!row.encrypted) return "[SECURITY] Skipping sensitive mapping '" + row.trigger + "' - not encrypted";
    if (row.encrypted->size() > kMaxSyncReplacementBytes)
      return std::string("[SECURITY] Skipping mapping - encrypted replacement too large");
  } else if (row.plaintext && row.plaintext->size() > kMaxSyncReplacementBytes) {
    return std::string("[SECURITY] Skipping mapping - replacement too long");
  }
  return std::nullopt;
}

// Cloud documents of triggers this device synced before and the user has
// deleted here since. A document this device has never seen is another
// device's new trigger: it is pulled, never deleted.
void delete_cloud_orphans(CloudSyncManager& manager, SyncResult& result, const std::vector<FirestoreDocument>& cloud,
                          const std::unordered_set<std::string>& conflict_triggers, const SyncPacing& pacing) {
  std::unordered_set<std::string> local;
  std::optional<SyncedTriggers> synced;
  {
    auto lock = manager.database.lock();
    auto rows = read_rows_for(manager, lock.connection());
    if (!rows) {
      add_error(result, "Failed to delete orphaned triggers: " + rows.error().message(), rows.error());
      return;
    }
    local = trigger_set(*rows);
    synced = read_synced_triggers(lock.connection(), *manager.user_id);
  }
  if (!synced) return;
  Clock::time_point mark = Clock::now();
  for (const FirestoreDocument& document : cloud) {
    auto trigger = document_trigger(document);
    if (!trigger || local.count(*trigger) || conflict_triggers.count(*trigger) || !synced->ids.count(*trigger))
      continue;
    wait_out_gap(mark, pacing.delete_gap);
    {
      auto lock = manager.database.lock();
      if (Status same = check_same_account(lock.connection(), *manager.user_id); !same) {
        add_error(result, "Failed to delete orphaned triggers: " + same.error().message(), same.error());
        return;
      }
      // Added again here while the run went on: keep it.
      if (auto exists = mapping_exists(lock.connection(), *trigger); !exists || *exists) continue;
    }
    auto path = trigger_document_path(*manager.user_id, *trigger);
    if (!path) continue;
    // A failure leaves the record as it was (the run is not clean), so the
    // next run tries again instead of taking the copy for another device's.
    Status deleted = delete_document(*manager.firestore, *path);
    if (!deleted) {
      add_error(result, "Failed to delete '" + *trigger + "' in the cloud: " + deleted.error().message(),
                deleted.error());
      continue;
    }
    ++result.cloud_deleted;
    mark = Clock::now();
  }
}

// Local rows of triggers this device synced before that are gone from the
// cloud: another device deleted them. Rows edited here since stay (and are
// pushed). Only a complete listing can show that a copy is gone.
void delete_local_orphans(CloudSyncManager& manager, SyncResult& result, const std::vector<FirestoreDocument>& cloud,
                          const std::unordered_set<std::string>& untouched) {
  std::unordered_set<std::string> in_cloud;
  for (const FirestoreDocument& document : cloud)
    if (auto trigger = document_trigger(document)) in_cloud.insert(*trigger);
  auto lock = manager.database.lock();
  Connection& db = lock.connection();
  auto rows = read_rows_for(manager, db);
  if (!rows) {
    add_error(result, "Failed to apply remote deletions: " + rows.error().message(), rows.error());
    return;
  }
  auto synced = read_synced_triggers(db, *manager.user_id);
  if (!synced) return;
  for (const StoredMapping& row : *rows) {
    if (row.unreadable || in_cloud.count(row.trigger) || untouched.count(row.trigger) ||
        !synced->ids.count(row.trigger))
      continue;
    // A row the cloud cannot hold was never there to be deleted by another
    // device (records written before such rows were left out can list it).
    if (!trigger_document_path(*manager.user_id, row.trigger) || push_limit_problem(row)) continue;
    if (!delete_local_row(db, row.trigger, synced->at)) continue;
    if (auto still = mapping_exists(db, row.trigger); still && !*still) ++result.local_deleted;
  }
}

void pull(CloudSyncManager& manager, SyncResult& result, const std::vector<FirestoreDocument>& cloud,
          const std::vector<SyncConflict>& remaining) {
  std::vector<StoredMapping> local;
  std::optional<SyncedTriggers> synced;
  {
    auto lock = manager.database.lock();
    auto rows = read_rows_for(manager, lock.connection());
    if (!rows) {
      add_error(result, "Failed to pull remote changes: " + rows.error().message(), rows.error());
      return;
    }
    local = std::move(*rows);
    synced = read_synced_triggers(lock.connection(), *manager.user_id);
  }
  auto counts = apply_cloud_changes(manager, cloud, local, remaining, false);
  if (!counts) {
    add_error(result, "Failed to pull remote changes: " + counts.error().message(), counts.error());
    return;
  }
  result.pull_other_count = counts->other_count;
  uint64_t added = counts->new_count;
  uint64_t written = counts->written;
  std::vector<FirestoreDocument> unseen = unseen_cloud_documents(cloud, trigger_set(local), synced);
  if (!unseen.empty()) {
    auto restored = apply_cloud_changes(manager, unseen, local, remaining, true);
    if (!restored) {
      add_error(result, "Failed to pull remote changes: " + restored.error().message(), restored.error());
    } else {
      added += restored->new_count;
      written += restored->written;
      result.pulled_new = restored->new_count;
    }
  }
  if (auto text = restored_toast_text(added)) show_toast(*text, false);
  if (written > 0 && manager.on_triggers_changed) manager.on_triggers_changed();
}

// Returns the triggers written to the cloud.
std::unordered_set<std::string> push(CloudSyncManager& manager, SyncResult& result,
                                     const std::vector<FirestoreDocument>& cloud,
                                     const std::unordered_set<std::string>& skip, const SyncPacing& pacing) {
  std::unordered_set<std::string> pushed;
  std::unordered_map<std::string, CloudTime> index;
  for (const FirestoreDocument& document : cloud) {
    auto trigger = document_trigger(document);
    auto time = document_updated_at_field(document);
    if (trigger && time) index[*trigger] = *time;
  }
  std::vector<StoredMapping> rows;
  {
    auto lock = manager.database.lock();
    auto read = read_rows_for(manager, lock.connection());
    if (!read) {
      add_error(result, "Failed to push local changes: " + read.error().message(), read.error());
      return pushed;
    }
    rows = std::move(*read);
  }
  std::vector<SkippedTrigger> refused;
  Clock::time_point mark = Clock::now();
  for (const StoredMapping& listed : rows) {
    if (listed.unreadable || skip.count(listed.trigger)) continue;
    if (auto cloud_time = index.find(listed.trigger); cloud_time != index.end()) {
      CloudTime local_time = local_mapping_time(listed, CloudTime::from_unix(unix_now()));
      if (!(local_time > cloud_time->second)) continue;
    }
    if (auto problem = push_limit_problem(listed)) {
      write_stderr_line(*problem);
      continue;
    }
    auto path = trigger_document_path(*manager.user_id, listed.trigger);
    if (!path) {
      refused.push_back({listed.trigger, path.error().message()});
      continue;
    }
    wait_out_gap(mark, pacing.write_gap);
    mark = Clock::now();
    // The row as it stands now, and still this account's: an edit or a
    // sign-out during the waits must not be overwritten by the old copy.
    // Only this row is read again: the whole table at every push made a
    // first sync of many triggers cost the square of their number.
    std::optional<StoredMapping> row;
    {
      auto lock = manager.database.lock();
      Status same = check_same_account(lock.connection(), *manager.user_id);
      auto current = same ? find_mapping(lock.connection(), listed.trigger)
                          : Result<std::optional<StoredMapping>>(std::move(same).error());
      if (!current) {
        add_error(result, "Failed to push local changes: " + current.error().message(), current.error());
        break;
      }
      row = std::move(*current);
    }
    if (!row || row->unreadable || push_limit_problem(*row)) continue;
    json body = trigger_document_record(*row, cloud_now());
    std::string compact = body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (compact.size() > kMaxSyncDocumentBytes) {
      write_stderr_line("[SECURITY] Skipping mapping - document too large (" + std::to_string(compact.size()) +
                        " bytes)");
      continue;
    }
    Status written = patch_document(*manager.firestore, *path, body);
    if (written) {
      ++result.mappings_pushed;
      pushed.insert(row->trigger);
    } else {
      add_error(result, "Failed to push '" + row->trigger + "': " + written.error().message(), written.error());
    }
  }
  announce_skipped_triggers(refused);
  result.skipped = std::move(refused);
  return pushed;
}

// One run at a time in the whole process: runs that overlap each act on a
// listing taken before the other's pushes, and push the same triggers twice.
struct SyncTurns {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
};
// Never destroyed: a run may still be going when the process ends.
SyncTurns& sync_turns() {
  static SyncTurns* turns = new SyncTurns;
  return *turns;
}

// Holds the process's one turn to run for as long as it lives, waiting for
// a run under way to end first; with a deadline, only until then.
class SyncTurn {
 public:
  explicit SyncTurn(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(sync_turns().mutex);
    auto free = [] { return !sync_turns().running; };
    if (deadline)
      taken_ = sync_turns().changed.wait_until(lock, *deadline, free);
    else
      sync_turns().changed.wait(lock, free);
    if (taken_) sync_turns().running = true;
  }
  ~SyncTurn() {
    if (!taken_) return;
    {
      std::lock_guard lock(sync_turns().mutex);
      sync_turns().running = false;
    }
    sync_turns().changed.notify_all();
  }
  SyncTurn(const SyncTurn&) = delete;
  SyncTurn& operator=(const SyncTurn&) = delete;

  bool taken() const { return taken_; }

 private:
  bool taken_ = true;
};

// A run for an account that is no longer the one signed in stops; it is no
// failure of the user's, and the new sign-in's own runs follow.
SyncResult stopped_for_other_account(SyncResult result) {
  const Error changed = account_changed_error();
  add_error(result, changed.message(), changed);
  result.account_changed = true;
  return result;
}

// A run whose listing failed ends there, recorded like any other so that
// the user sees it failed.
SyncResult failed_listing(CloudSyncManager& manager, SyncResult result, Error error) {
  result.errors.push_back(classify_sync_error(error).title);
  result.failure = error;
  auto lock = manager.database.lock();
  auto same = is_same_account(lock.connection(), *manager.user_id);
  if (same && *same) write_sync_statistics(lock.connection(), result);
  if (same && !*same) result.account_changed = true;
  return result;
}

// What a run compares, read before it changes anything: the cloud's
// listing, then the local rows and the record of the last clean sync.
struct RunInput {
  FirestoreListing listing;
  std::optional<Error> listing_failure;  // set: nothing else was read
  LocalSyncState local;
};

// An empty collection although the last clean sync had triggers on both
// sides would delete every one of them here: it is listed once more before
// it is believed (only two empty answers in a row are), and the local state
// is read again after that second listing, so that the rows compared with
// it are no older than it. Error: the local read's.
Result<RunInput> read_run_input(CloudSyncManager& manager, const std::string& collection, const SyncPacing& pacing) {
  constexpr int kReadsOfAnEmptiedList = 2;
  RunInput input;
  for (int reading = 1;; ++reading) {
    auto listed = list_with_retries(*manager.firestore, collection, "Failed to fetch remote mappings", pacing);
    if (!listed) {
      input.listing_failure = std::move(listed).error();
      return input;
    }
    auto state = read_local_sync_state(manager.database, *manager.user_id);
    if (!state) return std::move(state).error();
    input.listing = std::move(*listed);
    input.local = std::move(*state);
    if (reading == kReadsOfAnEmptiedList || !listing_empties_synced_triggers(input.listing, input.local.synced))
      return input;
    log_debug("Sync: the cloud listed no triggers although " + std::to_string(input.local.synced->ids.size()) +
              " were synced; reading the list once more");
  }
}

// The conflicts left after the run's conflict step: neither pulled nor
// pushed.
struct HeldConflicts {
  std::unordered_set<std::string> triggers;
  std::vector<SyncConflict> conflicts;
};

// Finds the conflicts between the two sides (none for a trigger the run
// leaves alone), logs them or carries out the user's decisions, and gives
// those left; a conflict whose newer copy is this device's is not left:
// the push sends it.
HeldConflicts settle_conflicts(CloudSyncManager& manager, SyncResult& result, const std::vector<StoredMapping>& local,
                               const std::vector<FirestoreDocument>& usable,
                               const std::optional<SyncedTriggers>& synced, const Untouched& untouched) {
  std::vector<SyncConflict> conflicts =
      drop_conflicts_unchanged_here(detect_conflicts(local, usable), local, usable, synced);
  std::erase_if(conflicts, [&](const SyncConflict& c) { return untouched.triggers.count(c.trigger) > 0; });
  result.conflicts_detected = conflicts.size();
  ConflictStep step = handle_sync_conflicts(manager, local, usable, conflicts);
  for (std::string& text : step.errors) add_error(result, text, Error(text));
  HeldConflicts held;
  for (const SyncConflict& conflict : conflicts) {
    if (step.local_won.count(conflict.trigger)) continue;
    held.triggers.insert(conflict.trigger);
    held.conflicts.push_back(conflict);
  }
  return held;
}

// The run's statistics and, after a clean run, the record of the triggers
// on both sides; nothing when the sign-in is another account's by now.
// False when the run must end without its cloud record.
bool record_run(CloudSyncManager& manager, SyncResult& result, const std::unordered_set<std::string>& in_cloud,
                const std::unordered_set<std::string>& held, int64_t started_at) {
  auto lock = manager.database.lock();
  Connection& db = lock.connection();
  auto same = is_same_account(db, *manager.user_id);
  if (!same) {
    Error error = std::move(same).error().wrap("Failed to read the sign-in");
    add_error(result, error.message(), error);
    return false;
  }
  if (!*same) {
    result = stopped_for_other_account(std::move(result));
    return false;
  }
  // The statistics and the record in one commit. A crash before it loses
  // both, and the next run compares the two sides as if this one had not
  // happened: what it pushed is in the cloud and here alike, and a trigger
  // deleted here meanwhile is restored from the cloud rather than deleted
  // there (the record is what lets a run delete).
  auto savepoint = Savepoint::begin(db);
  write_sync_statistics(db, result);
  if (result.errors.empty()) {
    auto rows = list_mappings(db);
    if (rows) (void)write_synced_triggers(db, *manager.user_id, *rows, in_cloud, held, started_at);
  }
  if (savepoint) (void)savepoint->release();
  return true;
}

// The run itself, once it holds the turn.
Result<SyncResult> run_sync(CloudSyncManager& manager, const SyncPacing& pacing) {
  if (!manager.firestore) return Error("Firestore client not initialized");
  if (!manager.user_id) return Error("User ID not set");
  SyncResult result;
  const std::string user_id = *manager.user_id;
  {
    // A run that waited for its turn behind a sign-out or another sign-in.
    auto lock = manager.database.lock();
    if (auto same = is_same_account(lock.connection(), user_id); same && !*same)
      return stopped_for_other_account(std::move(result));
  }
  const int64_t started_at = unix_now();
  auto input = read_run_input(manager, user_collection_path(user_id, kMappingsCollection), pacing);
  if (!input) return std::move(input).error();
  if (input->listing_failure) return failed_listing(manager, std::move(result), std::move(*input->listing_failure));
  FirestoreListing& listing = input->listing;
  const std::vector<StoredMapping>& local = input->local.rows;
  const std::optional<SyncedTriggers>& synced = input->local.synced;
  set_aside_unusable_documents(listing);
  const std::vector<FirestoreDocument>& cloud = listing.documents;
  result.cloud_count = cloud.size();
  result.local_count = local.size();
  result.listing_complete = listing.complete();
  if (auto text = incomplete_listing_text(listing)) add_error(result, *text, Error(*text));

  std::vector<SkippedTrigger> collisions = find_document_id_collisions(local, cloud);
  const Untouched untouched = untouched_triggers(local, listing, collisions);
  const std::vector<FirestoreDocument> usable = documents_outside(cloud, untouched);

  const HeldConflicts conflicts = settle_conflicts(manager, result, local, usable, synced, untouched);
  const std::unordered_set<std::string>& held = conflicts.triggers;

  std::unordered_set<std::string> not_deleted = held;
  not_deleted.insert(untouched.triggers.begin(), untouched.triggers.end());
  delete_cloud_orphans(manager, result, usable, not_deleted, pacing);
  if (result.listing_complete) delete_local_orphans(manager, result, cloud, untouched.triggers);
  if (result.local_deleted > 0 && manager.on_triggers_changed) manager.on_triggers_changed();
  pull(manager, result, usable, conflicts.conflicts);
  std::unordered_set<std::string> in_cloud;
  if (!untouched.whole_cloud) {
    std::unordered_set<std::string> not_pushed = held;
    not_pushed.insert(untouched.triggers.begin(), untouched.triggers.end());
    in_cloud = push(manager, result, cloud, not_pushed, pacing);
  }
  for (const FirestoreDocument& document : cloud)
    if (auto trigger = document_trigger(document)) in_cloud.insert(*trigger);
  if (!collisions.empty()) {
    announce_skipped_triggers(collisions);
    result.skipped.insert(result.skipped.end(), collisions.begin(), collisions.end());
  }

  if (!record_run(manager, result, in_cloud, held, started_at)) return result;
  if (Status metadata = update_sync_metadata(manager, result, pacing); !metadata)
    log_debug("Sync: the sync record was not written: " + metadata.error().message());
  return result;
}

}  // namespace

bool wait_for_running_syncs(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(sync_turns().mutex);
  return sync_turns().changed.wait_until(lock, deadline, [] { return !sync_turns().running; });
}

Result<SyncResult> sync_mappings(CloudSyncManager& manager, const SyncPacing& pacing) {
  const SyncTurn turn;
  return run_sync(manager, pacing);
}

std::optional<Result<SyncResult>> sync_mappings_unless_busy(CloudSyncManager& manager,
                                                            std::chrono::steady_clock::time_point wait_until,
                                                            const SyncPacing& pacing) {
  const SyncTurn turn(wait_until);
  if (!turn.taken()) return std::nullopt;
  return run_sync(manager, pacing);
}

}  // namespace brevora
