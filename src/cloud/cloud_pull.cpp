/*
 * Brings cloud trigger documents into the local table and carries out the user's decisions on
 * conflicts. A pull lists the documents, reads the local rows and the record of synced triggers,
 * logs the conflicts, refreshes rows whose cloud copy is newer, and then adds triggers this device
 * has not synced before. A sync hands its conflicts to handle_sync_conflicts, which applies the
 * decisions held in the shared conflict queue and logs the undecided ones. The pull lists the
 * cloud before it takes the write lock, so it checks the account again under that lock.
 */
#include "cloud_pull.h"

#include <unordered_map>

#include "clock.h"
#include "logging.h"
#include "sync_plan.h"
#include "synced_triggers.h"
#include "text.h"
#include "toast_queue.h"

namespace brevora {

namespace {

// Null when no row matches. apply_cloud_changes dereferences the result, so it first looks the
// trigger up in a set built from the same list.
const StoredMapping* first_local(const std::vector<StoredMapping>& local, const std::string& trigger) {
  for (const StoredMapping& m : local)
    if (m.trigger == trigger) return &m;
  return nullptr;
}

bool same_content(const StoredMapping& local, const FirestoreDocument& cloud) {
  bool cloud_sensitive = document_is_sensitive(cloud);
  bool equal;
  // Sealed bytes are compared as hex text, so a document whose hex digits differ only in case from
  // to_hex output counts as different. So does a pair where just one side is sensitive, whatever
  // its content.
  if (local.is_sensitive && cloud_sensitive)
    equal =
        (local.encrypted ? to_hex(*local.encrypted) : std::string()) == document_text(cloud, "replacement_encrypted");
  else if (!local.is_sensitive && !cloud_sensitive)
    equal = local.plaintext.value_or("") == document_text(cloud, "replacement_plaintext");
  else
    equal = false;
  return equal && local.replacement_type == document_format(cloud);
}

bool is_hex_text(std::string_view text) {
  // Empty text passes this test, so a caller that needs bytes has to reject it first, as
  // read_cloud_copy does.
  if (text.size() % 2 != 0) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<CloudCopy> read_cloud_copy(const FirestoreDocument& document) {
  CloudCopy copy;
  copy.format = document_format(document);
  copy.is_sensitive = document_is_sensitive(document);
  std::string encrypted = document_text(document, "replacement_encrypted");
  if (copy.is_sensitive) {
    if (encrypted.empty()) return Error("Sensitive mapping missing encrypted data");
    auto bytes = is_hex_text(encrypted) ? from_hex(encrypted) : std::nullopt;
    if (!bytes) return Error("Invalid encrypted data");
    copy.data = std::move(*bytes);
    return copy;
  }
  // An empty replacement is a replacement like any other and is restored; a
  // document that carries sealed bytes without claiming to be sensitive is
  // inconsistent and is not written as an empty text.
  auto plaintext = document.string_field("replacement_plaintext");
  if (!plaintext || (plaintext->empty() && !encrypted.empty()))
    return Error("Non-sensitive mapping missing plaintext data");
  copy.data.assign(plaintext->begin(), plaintext->end());
  return copy;
}

Status upsert_cloud_copy(Connection& db, const std::string& trigger, const CloudCopy& copy, int64_t updated_at,
                         int64_t now) {
  // REPLACE removes the row it clashes with and inserts a new one, so the subquery has to carry
  // created_at over; a trigger without a row gets `now` instead. Any column not named here falls
  // back to its default on a replaced row.
  auto statement = db.prepare(
      "INSERT OR REPLACE INTO mappings (trigger, replacement_type, replacement_data, is_sensitive, created_at, "
      "updated_at)\n"
      "VALUES (?, ?, ?, ?,\n"
      "COALESCE((SELECT created_at FROM mappings WHERE trigger = ?), ?),\n"
      "?)");
  if (!statement) return std::move(statement).error().wrap("Failed to upsert mapping");
  Status bound = statement->bind_text(1, trigger);
  // Each bind runs only while `bound` still holds success. The first failure therefore skips the
  // rest, including the run, and is the one reported.
  if (bound) bound = statement->bind_int64(2, copy.format);
  if (bound) bound = statement->bind_blob(3, copy.data);
  if (bound) bound = statement->bind_int64(4, copy.is_sensitive ? 1 : 0);
  if (bound) bound = statement->bind_text(5, trigger);
  if (bound) bound = statement->bind_int64(6, now);
  if (bound) bound = statement->bind_int64(7, updated_at);
  if (bound) bound = statement->run();
  if (!bound) return std::move(bound).error().wrap("Failed to upsert mapping");

  // Confirms that the row can be found; the id itself is not used. The insert has already run by
  // now, so an error from here on does not mean the table is unchanged.
  auto query = db.prepare("SELECT id FROM mappings WHERE trigger = ?");
  if (!query) return std::move(query).error().wrap("Failed to get mapping ID after upsert");
  Status q = query->bind_text(1, trigger);
  if (!q) return std::move(q).error().wrap("Failed to get mapping ID after upsert");
  auto row = query->step();
  if (!row || !*row) return Error("Failed to get mapping ID after upsert");
  return success();
}

// Works in two modes. A refresh writes only over triggers in `local` whose cloud copy is strictly
// newer. Restore mode compares no times and writes each readable document that is not in conflict,
// so the caller must pass only those it wants brought back.
Result<ApplyCounts> apply_cloud_changes(CloudSyncManager& manager, const std::vector<FirestoreDocument>& cloud,
                                        const std::vector<StoredMapping>& local,
                                        const std::vector<SyncConflict>& conflicts, bool restore_mode) {
  if (!manager.user_id) return Error("User ID not set");
  // Held until the loop ends, so nothing that takes the same lock can change the sign-in or the
  // rows between the account check and the last write.
  auto lock = manager.database.lock();
  Connection& db = lock.connection();
  // The caller's lists were read before its network waits: a sign-out or
  // another sign-in meanwhile has left a table that is not this account's.
  if (Status same = check_same_account(db, *manager.user_id); !same) return std::move(same).error();
  std::unordered_set<std::string> in_conflict;
  for (const SyncConflict& c : conflicts) in_conflict.insert(c.trigger);
  std::unordered_set<std::string> local_triggers;
  for (const StoredMapping& m : local) local_triggers.insert(m.trigger);

  ApplyCounts counts;
  for (const FirestoreDocument& document : cloud) {
    auto trigger = document_trigger(document);
    // These documents are passed over without appearing in any count.
    if (!trigger || trigger->empty() || in_conflict.count(*trigger)) continue;
    auto cloud_time = document_updated_at_field(document);
    const StoredMapping* existing = nullptr;
    if (!restore_mode) {
      // Triggers missing from `local` are left to the restore pass. The time must come from the
      // `updated_at` field: a document that has only the service's time is not compared.
      if (!local_triggers.count(*trigger) || !cloud_time) {
        ++counts.other_count;
        continue;
      }
      existing = first_local(local, *trigger);
      CloudTime local_time = local_mapping_time(*existing, CloudTime::from_unix(unix_now()));
      // Equal times keep the local row: a cloud copy from second 100 replaces a row from second
      // 99, but not one from second 100.
      if (!(*cloud_time > local_time)) {
        ++counts.other_count;
        continue;
      }
    }
    auto copy = read_cloud_copy(document);
    // Prevents a write, and with it a reload, when only the time differs. In restore mode
    // `existing` is null and nothing is compared.
    if (existing && same_content(*existing, document)) {
      ++counts.other_count;
      continue;
    }
    if (!copy) continue;
    // Asked before the upsert, because afterwards the trigger exists either way. It queries the
    // table rather than `local`, which may be out of date by now. A failed lookup counts as
    // absent.
    auto exists = mapping_exists(db, *trigger);
    bool existed = exists && *exists;
    int64_t now = unix_now();
    // The fraction of a second is dropped: a cloud time of 100.5 is stored as 100 and looks newer
    // again at the next pull. If the content is equal, the comparison above then stops a second
    // write.
    int64_t updated_at = cloud_time ? cloud_time->seconds : now;
    // A row that fails is left out of the counts, and the loop goes on with the next document.
    if (!upsert_cloud_copy(db, *trigger, *copy, updated_at, now)) continue;
    ++counts.written;
    if (existed)
      ++counts.other_count;
    else
      ++counts.new_count;
  }
  return counts;
}

std::optional<std::string> restored_toast_text(uint64_t count) {
  if (count == 0) return std::nullopt;
  if (count == 1) return std::string("1 trigger restored from Nolmark cloud");
  return std::to_string(count) + " triggers restored from Nolmark cloud";
}

namespace {

// A local row takes the cloud copy only when that copy is newer; a cloud
// trigger missing here is added only when this device has not synced it
// before. One it has synced and no longer holds was deleted here: the next
// sync deletes it in the cloud, so bringing it back would undo the user's
// deletion. After a sign-out the record is gone, so everything comes back,
// beside whatever was added here meanwhile.
Result<ApplyCounts> apply_pull(CloudSyncManager& manager, const std::vector<FirestoreDocument>& cloud,
                               const std::vector<StoredMapping>& local, const std::vector<SyncConflict>& conflicts,
                               const std::optional<SyncedTriggers>& synced) {
  auto refreshed = apply_cloud_changes(manager, cloud, local, conflicts, false);
  if (!refreshed) return refreshed;
  std::unordered_set<std::string> here;
  for (const StoredMapping& m : local) here.insert(m.trigger);
  std::vector<FirestoreDocument> unseen = unseen_cloud_documents(cloud, here, synced);
  if (unseen.empty()) return refreshed;
  auto restored = apply_cloud_changes(manager, unseen, local, conflicts, true);
  if (!restored) return restored;
  // The refresh has already counted the documents missing here under other_count, so adding that
  // count from the second pass as well would count them twice.
  ApplyCounts counts = *refreshed;
  counts.new_count += restored->new_count;
  counts.written += restored->written;
  return counts;
}

}  // namespace

Result<PullSummary> pull_cloud_mappings(CloudSyncManager& manager) {
  if (!manager.firestore) return Error("Firestore client not initialized");
  if (!manager.user_id) return Error("User ID not set");
  auto listed = list_collection(*manager.firestore, user_collection_path(*manager.user_id, kMappingsCollection));
  if (!listed) return std::move(listed).error().wrap("Failed to fetch remote mappings");
  // A copy that cannot become a trigger and its replacement says nothing
  // about the local row of its id: neither is written.
  set_aside_unusable_documents(*listed);
  const std::vector<FirestoreDocument>& cloud = listed->documents;
  // Reading the rows after the listing has returned lets local edits made during the request take
  // part in the comparison.
  auto state = read_local_sync_state(manager.database, *manager.user_id);
  if (!state) return std::move(state).error();
  std::vector<StoredMapping> local = std::move(state->rows);
  std::optional<SyncedTriggers> synced = std::move(state->synced);
  // Both passes of apply_pull leave out the triggers in this list, so their local rows stay as
  // they are. A conflict that cannot be logged does not stop the pull.
  std::vector<SyncConflict> conflicts =
      drop_conflicts_unchanged_here(detect_conflicts(local, cloud), local, cloud, synced);
  for (const SyncConflict& conflict : conflicts) {
    Status logged = log_conflict(manager, local, cloud, conflict);
    if (!logged) log_debug("Pull: conflict log for a trigger failed: " + logged.error().message());
  }
  PullSummary summary;
  summary.conflicts = conflicts.size();
  auto counts = apply_pull(manager, cloud, local, conflicts, synced);
  // A failed write step still returns a summary, with the number of conflicts but without setting
  // `applied`. Callers have to look at that flag, not only at the Result.
  if (!counts) return summary;
  summary.counts = *counts;
  summary.applied = true;
  if (auto text = restored_toast_text(counts->new_count)) show_toast(*text, false);
  // Depends on rows written, not on new triggers, since a refreshed replacement must reach the
  // typing engine too. The lock taken by apply_cloud_changes is released by now.
  if (counts->written > 0 && manager.on_triggers_changed) manager.on_triggers_changed();
  return summary;
}

// ---- Conflicts in a sync ----------------------------------------------------------

namespace {
// The row stored under `trigger`, as (data, sensitive, format); nothing when absent.
Result<std::optional<CloudCopy>> stored_copy(Connection& db, const std::string& trigger) {
  auto query = db.prepare("SELECT replacement_data, is_sensitive, replacement_type FROM mappings WHERE trigger = ?");
  if (!query) return std::move(query).error();
  if (Status bound = query->bind_text(1, trigger); !bound) return std::move(bound).error();
  auto row = query->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<CloudCopy>();
  CloudCopy copy;
  copy.data = query->column_blob(0);
  copy.is_sensitive = query->column_int64(1) == 1;
  copy.format = static_cast<ReplacementFormat>(query->column_int64(2));
  return std::optional<CloudCopy>(std::move(copy));
}
}  // namespace

// Only looks for a name and reserves nothing, so the caller must hold the database lock until it
// has stored the copy.
Result<std::string> keep_both_trigger(Connection& db, const std::string& trigger, const CloudCopy& copy) {
  for (int n = 1; n < 1000; ++n) {
    // For "sig" the candidates are "sig_cloud", "sig_cloud2", "sig_cloud3" and so on up to
    // "sig_cloud999".
    std::string candidate = trigger + "_cloud" + (n == 1 ? std::string() : std::to_string(n));
    auto existing = stored_copy(db, candidate);
    if (!existing) return std::move(existing).error();
    if (!*existing) return candidate;
    // A decision carried out halfway before already kept this copy here.
    const CloudCopy& held = **existing;
    if (held.data == copy.data && held.is_sensitive == copy.is_sensitive && held.format == copy.format)
      return candidate;
  }
  return Error("No free trigger to keep the cloud copy under");
}

namespace {

// Needs the client and the user id to be set; apply_conflict_decision checks both first. The
// document gets the time of this push, not the row's own time.
Status push_local_copy(CloudSyncManager& manager, const StoredMapping& mapping) {
  if (mapping.unreadable) return Error("The local copy cannot be read");
  auto path = trigger_document_path(*manager.user_id, mapping.trigger);
  if (!path) return std::move(path).error();
  return patch_document(*manager.firestore, *path, trigger_document_record(mapping, cloud_now()));
}

// Gives a cloud copy the shape of a stored row, so that push_local_copy can write it. Only the
// content field that matches the flag is filled.
StoredMapping as_stored(const std::string& trigger, const CloudCopy& copy, int64_t updated_at) {
  StoredMapping m;
  m.trigger = trigger;
  m.is_sensitive = copy.is_sensitive;
  m.replacement_type = copy.format;
  m.updated_at = updated_at;
  if (copy.is_sensitive)
    m.encrypted = copy.data;
  else
    m.plaintext = std::string(copy.data.begin(), copy.data.end());
  return m;
}

}  // namespace

// Using the local copy writes only to the cloud and using the cloud copy only to the table. Any
// other value of `choice` means keep both, which writes to each.
Status apply_conflict_decision(CloudSyncManager& manager, const StoredMapping& local, const FirestoreDocument& cloud,
                               uint8_t choice) {
  if (!manager.firestore) return Error("Firestore client not initialized");
  if (!manager.user_id) return Error("User ID not set");
  // Returns before the cloud copy is read, so a document whose content is unusable can still be
  // replaced by the local copy.
  if (choice == kUseLocal) return push_local_copy(manager, local);

  auto copy = read_cloud_copy(cloud);
  if (!copy) return std::move(copy).error();
  int64_t now = unix_now();
  int64_t cloud_seconds = document_updated_at_field(cloud).value_or(CloudTime::from_unix(now)).seconds;
  if (choice == kUseCloud) {
    auto lock = manager.database.lock();
    return upsert_cloud_copy(lock.connection(), local.trigger, *copy, cloud_seconds, now);
  }
  // Keep both: the cloud copy moves to a trigger of its own first, so that
  // overwriting the cloud document with the local copy loses nothing.
  std::string kept_trigger;
  {
    // One lock covers both the search for a name and the insert, so the name cannot be taken in
    // between. It is released before the requests below.
    auto lock = manager.database.lock();
    auto name = keep_both_trigger(lock.connection(), local.trigger, *copy);
    if (!name) return std::move(name).error();
    kept_trigger = *name;
    Status stored = upsert_cloud_copy(lock.connection(), kept_trigger, *copy, now, now);
    if (!stored) return stored;
  }
  // If this push fails, the original cloud document has not been touched. A retry finds the kept
  // row by its content and uses the same name again.
  Status pushed_kept = push_local_copy(manager, as_stored(kept_trigger, *copy, now));
  if (!pushed_kept) return pushed_kept;
  return push_local_copy(manager, local);
}

namespace {

void carry_out_decision(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                        const std::vector<FirestoreDocument>& cloud, const SyncConflict& conflict, uint8_t choice,
                        ConflictStep& step) {
  // The decision is logged before any copy is overwritten. If logging or applying fails, the early
  // return skips forget_decision, so the choice remains for a later sync and the trigger is not
  // marked as handled.
  Status logged = log_user_decision(manager, local, cloud, conflict, choice);
  if (!logged) {
    step.errors.push_back("Failed to apply resolution for '" + conflict.trigger + "': " + logged.error().message());
    return;
  }
  ConflictCopies copies = find_conflict_copies(local, cloud, conflict.trigger);
  // If a copy is missing or both are equal, there is nothing to apply, and the decision counts as
  // settled.
  if (copies.local && copies.cloud && !same_content(*copies.local, *copies.cloud)) {
    Status applied = apply_conflict_decision(manager, *copies.local, *copies.cloud, choice);
    if (!applied) {
      step.errors.push_back("Failed to apply resolution for '" + conflict.trigger + "': " + applied.error().message());
      return;
    }
    ++step.decisions_applied;
    // The local choice writes nothing to the table, so it needs no reload.
    if (choice != kUseLocal) step.local_changed = true;
  }
  forget_decision(conflict.trigger);
  step.handled.insert(conflict.trigger);
}

}  // namespace

ConflictStep handle_sync_conflicts(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                                   const std::vector<FirestoreDocument>& cloud,
                                   const std::vector<SyncConflict>& conflicts) {
  ConflictStep step;
  if (!conflicts.empty()) add_conflicts(conflicts);
  std::unordered_set<std::string> detected;
  for (const SyncConflict& conflict : conflicts) {
    detected.insert(conflict.trigger);
    if (auto choice = decision_for(conflict.trigger)) {
      carry_out_decision(manager, local, cloud, conflict, *choice, step);
      continue;
    }
    Status logged = log_conflict(manager, local, cloud, conflict);
    if (!logged) {
      step.errors.push_back("Failed to resolve conflict for '" + conflict.trigger + "': " + logged.error().message());
      continue;
    }
    step.handled.insert(conflict.trigger);
    // An undecided conflict is only logged here; neither copy is written. With equal times the
    // trigger is left out of local_won.
    if (conflict.local.updated_at > conflict.cloud.updated_at) step.local_won.insert(conflict.trigger);
  }
  // A decision made in the window for a conflict that this listing no longer
  // reports as one (its copies aged past the conflict window, say) is still
  // the user's word for that trigger.
  for (const ConflictDecision& decision : ConflictQueue::instance().decisions()) {
    // Decisions for detected conflicts were tried in the loop above. One that failed there is
    // still recorded, and this keeps it from running twice in the same call.
    if (detected.count(decision.trigger)) continue;
    ConflictCopies copies = find_conflict_copies(local, cloud, decision.trigger);
    // With one copy gone there is no choice left to make, so the decision is dropped without being
    // logged.
    if (!copies.local || !copies.cloud) {
      forget_decision(decision.trigger);
      continue;
    }
    SyncConflict conflict;
    // The trigger is enough for carry_out_decision to find both copies in the lists.
    conflict.trigger = decision.trigger;
    carry_out_decision(manager, local, cloud, conflict, decision.choice, step);
  }
  // Triggers whose step failed are not in `handled`, so they are not taken off the queue here.
  if (!step.handled.empty()) remove_conflicts(step.handled);
  // Runs once after all decisions instead of once per trigger, and also when some of them failed,
  // since the others have already changed the table.
  if (step.local_changed && manager.on_triggers_changed) manager.on_triggers_changed();
  return step;
}

}  // namespace brevora
