#include "cloud_sync.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "auth.h"
#include "auth_token.h"
#include "clock.h"
#include "cloud_documents.h"
#include "cloud_pull.h"
#include "conflict_queue.h"
#include "console.h"
#include "database.h"
#include "hardware_id.h"
#include "logging.h"
#include "settings.h"
#include "sync_error_advice.h"
#include "toast.h"
#include "win32.h"

namespace brevora {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string sync_status(const SyncResult& result) {
  if (!result.errors.empty()) return "error";
  if (result.conflicts_detected != 0) return "conflict";
  return "success";
}

std::optional<SyncedTriggers> read_synced_triggers(Connection& db, const std::string& user_id) {
  auto stored = get_setting(db, kSyncedTriggersSetting);
  if (!stored || !*stored) return std::nullopt;
  try {
    json all = json::parse(**stored);
    const json& mine = all.at(user_id);
    SyncedTriggers set;
    set.at = mine.at("at").get<int64_t>();
    for (const json& id : mine.at("ids")) set.ids.insert(id.get<std::string>());
    if (auto held = mine.find("held"); held != mine.end())
      for (const json& id : *held) set.held.insert(id.get<std::string>());
    return set;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status clear_synced_triggers(Connection& db) {
  auto statement = db.prepare("DELETE FROM settings WHERE key = ?");
  if (!statement) return std::move(statement).error();
  if (Status bound = statement->bind_text(1, kSyncedTriggersSetting); !bound) return bound;
  return statement->run();
}

namespace {

// A record that names another account was written before that account used
// this table, or after it: which one cannot be told, so none of it is
// trusted and the run is a first sync. A first sync deletes nothing.
void forget_other_accounts(Connection& db, const std::string& user_id) {
  auto stored = get_setting(db, kSyncedTriggersSetting);
  if (!stored || !*stored) return;
  bool only_mine = false;
  try {
    json all = json::parse(**stored);
    only_mine = all.is_object() && (all.empty() || (all.size() == 1 && all.contains(user_id)));
  } catch (const std::exception&) {
  }
  if (!only_mine) (void)clear_synced_triggers(db);
}

}  // namespace

Result<LocalSyncState> read_local_sync_state(const DatabaseHandle& database, const std::string& user_id) {
  auto lock = database.lock();
  auto rows = list_mappings(lock.connection());
  if (!rows) return std::move(rows).error().wrap("Failed to get local mappings");
  forget_other_accounts(lock.connection(), user_id);
  return LocalSyncState{std::move(*rows), read_synced_triggers(lock.connection(), user_id)};
}

std::vector<SkippedTrigger> find_document_id_collisions(const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud) {
  std::unordered_map<std::string, std::vector<std::string>> local_by_id;
  for (const StoredMapping& row : local) {
    auto& triggers = local_by_id[trigger_document_id(row.trigger)];
    if (std::find(triggers.begin(), triggers.end(), row.trigger) == triggers.end()) triggers.push_back(row.trigger);
  }
  std::unordered_map<std::string, std::string> listed_by_id;
  for (const FirestoreDocument& document : cloud)
    if (auto trigger = document_trigger(document)) listed_by_id.insert_or_assign(document.id(), *trigger);
  std::vector<SkippedTrigger> collisions;
  std::unordered_set<std::string> reported;
  for (const StoredMapping& row : local) {
    if (reported.count(row.trigger)) continue;
    const std::string id = trigger_document_id(row.trigger);
    std::optional<std::string> other;
    for (const std::string& trigger : local_by_id[id])
      if (trigger != row.trigger) {
        other = trigger;
        break;
      }
    if (!other)
      if (auto listed = listed_by_id.find(id); listed != listed_by_id.end() && listed->second != row.trigger)
        other = listed->second;
    if (!other) continue;
    reported.insert(row.trigger);
    collisions.push_back({row.trigger, "Trigger '" + row.trigger + "' shares its cloud document '" + id +
                                           "' with the trigger '" + *other + "'; neither is synced"});
  }
  return collisions;
}

std::vector<SyncConflict> drop_conflicts_unchanged_here(std::vector<SyncConflict> conflicts,
                                                        const std::vector<StoredMapping>& local,
                                                        const std::vector<FirestoreDocument>& cloud,
                                                        const std::optional<SyncedTriggers>& synced) {
  if (!synced || conflicts.empty()) return conflicts;
  // The copies as detect_conflicts compared them: the first local row, the last cloud document.
  std::unordered_map<std::string, const StoredMapping*> rows;
  for (const StoredMapping& row : local) rows.emplace(row.trigger, &row);
  std::unordered_map<std::string, const FirestoreDocument*> documents;
  for (const FirestoreDocument& document : cloud)
    if (auto trigger = document_trigger(document)) documents[*trigger] = &document;
  auto unchanged_here = [&](const SyncConflict& conflict) {
    if (!synced->ids.count(conflict.trigger) || synced->held.count(conflict.trigger)) return false;
    auto row = rows.find(conflict.trigger);
    auto document = documents.find(conflict.trigger);
    if (row == rows.end() || document == documents.end()) return false;
    const StoredMapping& mine = *row->second;
    if (!mine.updated_at || *mine.updated_at > synced->at) return false;
    // Only a cloud copy the pull can take (it reads `updated_at`, never the
    // service's own time); otherwise the push would overwrite it with this one.
    auto cloud_time = document_updated_at_field(*document->second);
    return cloud_time && *cloud_time > CloudTime::from_unix(*mine.updated_at);
  };
  std::erase_if(conflicts, unchanged_here);
  return conflicts;
}

namespace {

void add_error(SyncResult& result, std::string text, const Error& cause) {
  result.errors.push_back(std::move(text));
  if (!result.failure) result.failure = cause;
}

void wait_until(Clock::time_point mark, std::chrono::milliseconds gap) {
  auto due = mark + gap;
  auto now = Clock::now();
  if (now < due) std::this_thread::sleep_for(due - now);
}

// Lists with up to four attempts; the waits double from the first one.
Result<FirestoreListing> list_with_retries(const FirestoreClient& client, const std::string& path,
                                           const std::string& context, const SyncPacing& pacing) {
  auto wait = pacing.first_retry_wait;
  std::optional<Error> last;
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    auto listed = list_collection(client, path);
    if (listed) return listed;
    Error wrapped = std::move(listed).error().wrap(context);
    bool retry = attempt + 1 < kSyncAttempts && is_retryable_sync_error(wrapped);
    last = std::move(wrapped);
    if (!retry) break;
    auto ms = std::min(wait, pacing.max_retry_wait);
    write_stderr_line("[SYNC_ERROR] Retry attempt " + std::to_string(attempt + 1) + " failed, waiting " +
                      std::to_string(ms.count()) + "ms before retry");
    std::this_thread::sleep_for(ms);
    wait *= 2;
  }
  return *last;
}

// The account the stored sign-in belongs to now. A sign-out or an account
// switch while a run is under way must stop it writing this account's
// triggers into the other's documents, or the other's into this table.
Status check_same_account(Connection& db, const std::string& user_id) {
  auto token = load_auth_token(db);
  if (!token) return std::move(token).error().wrap("Failed to read the sign-in");
  if (!*token || (*token)->uid != user_id) return Error("The signed-in account changed during the sync");
  return success();
}

// Records the triggers on both sides at the end of a clean run: local rows
// the cloud listed or that this run wrote. A row the cloud never received (a
// refused id, one over a size limit) is not among them, so it can never be
// taken for another device's deletion.
Status write_synced_triggers(Connection& db, const std::string& user_id, const std::vector<StoredMapping>& rows,
                             const std::unordered_set<std::string>& in_cloud,
                             const std::unordered_set<std::string>& held, int64_t at) {
  // This account's alone: the record of another one must not outlive it.
  json all = json::object();
  json ids = json::array();
  json held_ids = json::array();
  for (const StoredMapping& row : rows) {
    if (!in_cloud.count(row.trigger)) continue;
    ids.push_back(row.trigger);
    if (held.count(row.trigger)) held_ids.push_back(row.trigger);
  }
  all[user_id] = json{{"at", at}, {"ids", ids}, {"held", held_ids}};
  return set_setting(db, kSyncedTriggersSetting, all.dump(-1, ' ', false, json::error_handler_t::replace));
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

uint64_t stored_count(Connection& db, const char* key, bool& failed) {
  auto value = get_setting(db, key);
  if (!value) {
    failed = true;
    return 0;
  }
  if (!*value) return 0;
  const std::string& text = **value;
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return number;
}

void write_statistics(Connection& db, const SyncResult& result) {
  std::string status = sync_status(result);
  std::string now = std::to_string(unix_now());
  (void)set_setting(db, "last_sync_attempt_at", now);
  (void)set_setting(db, "last_sync_status", status);
  if (status == "success") (void)set_setting(db, "last_cloud_sync_at", now);
  bool failed = false;
  uint64_t syncs = stored_count(db, "sync_total_syncs", failed);
  uint64_t mappings = stored_count(db, "sync_total_mappings", failed);
  uint64_t conflicts = stored_count(db, "sync_total_conflicts", failed);
  uint64_t errors = stored_count(db, "sync_total_errors", failed);
  if (failed) return;
  const std::pair<const char*, uint64_t> values[] = {
      {"sync_total_syncs", syncs + (status == "success" ? 1 : 0)},
      {"sync_total_mappings", mappings + result.mappings_pushed},
      {"sync_total_conflicts", conflicts + result.conflicts_detected},
      {"sync_total_errors", errors + result.errors.size()},
      {"sync_last_mappings_count", result.mappings_pushed},
      {"sync_last_conflicts_count", result.conflicts_detected},
      {"sync_last_errors_count", result.errors.size()},
  };
  for (const auto& [key, value] : values)
    if (!set_setting(db, key, std::to_string(value))) return;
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
    wait_until(mark, pacing.delete_gap);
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

}  // namespace

// Cloud documents of triggers this device has never seen and that are not
// local: another device's new triggers, added here.
std::vector<FirestoreDocument> unseen_cloud_documents(const std::vector<FirestoreDocument>& cloud,
                                                      const std::unordered_set<std::string>& local,
                                                      const std::optional<SyncedTriggers>& synced) {
  std::vector<FirestoreDocument> unseen;
  for (const FirestoreDocument& document : cloud) {
    auto trigger = document_trigger(document);
    if (!trigger || local.count(*trigger)) continue;
    if (synced && synced->ids.count(*trigger)) continue;
    unseen.push_back(document);
  }
  return unseen;
}

namespace {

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
    wait_until(mark, pacing.write_gap);
    mark = Clock::now();
    // The row as it stands now, and still this account's: an edit or a
    // sign-out during the waits must not be overwritten by the old copy.
    std::optional<StoredMapping> row;
    {
      auto lock = manager.database.lock();
      auto current = read_rows_for(manager, lock.connection());
      if (!current) {
        add_error(result, "Failed to push local changes: " + current.error().message(), current.error());
        break;
      }
      for (StoredMapping& candidate : *current)
        if (candidate.trigger == listed.trigger) row = std::move(candidate);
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

struct RunningSyncs {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};
// Never destroyed: a run may still be going when the process ends.
RunningSyncs& running_syncs() {
  static RunningSyncs* runs = new RunningSyncs;
  return *runs;
}

// Counts one run for as long as it lives.
class RunningSyncMark {
 public:
  RunningSyncMark() {
    std::lock_guard lock(running_syncs().mutex);
    ++running_syncs().count;
  }
  ~RunningSyncMark() {
    {
      std::lock_guard lock(running_syncs().mutex);
      --running_syncs().count;
    }
    running_syncs().idle.notify_all();
  }
  RunningSyncMark(const RunningSyncMark&) = delete;
  RunningSyncMark& operator=(const RunningSyncMark&) = delete;
};

}  // namespace

bool wait_for_running_syncs(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(running_syncs().mutex);
  return running_syncs().idle.wait_until(lock, deadline, [] { return running_syncs().count == 0; });
}

namespace {

// Why this run's listing cannot show what the cloud holds; nothing when it can.
std::optional<std::string> incomplete_listing_text(const FirestoreListing& listing) {
  if (!listing.well_formed)
    return std::string("The cloud's list of triggers could not be read; nothing was deleted or sent in this sync");
  if (listing.unreadable_ids.empty()) return std::nullopt;
  size_t n = listing.unreadable_ids.size();
  return (n == 1 ? std::string("1 cloud trigger") : std::to_string(n) + " cloud triggers") +
         " could not be read; nothing was deleted on this device in this sync";
}

// What the run may not change on either side: triggers that share a cloud
// document id, and local triggers whose cloud document could not be read
// (their cloud copy may be newer than this one).
struct Untouched {
  std::unordered_set<std::string> triggers;
  std::unordered_set<std::string> document_ids;
  // The listing left out a document without a readable name, or was no
  // list at all: any local trigger may be its, so nothing is pushed.
  bool whole_cloud = false;
};

Untouched untouched_triggers(const std::vector<StoredMapping>& local, const FirestoreListing& listing,
                             const std::vector<SkippedTrigger>& collisions) {
  Untouched untouched;
  untouched.whole_cloud = !listing.well_formed;
  for (const std::string& id : listing.unreadable_ids) {
    if (id.empty()) untouched.whole_cloud = true;
    untouched.document_ids.insert(id);
  }
  for (const SkippedTrigger& collision : collisions) untouched.triggers.insert(collision.trigger);
  for (const StoredMapping& row : local)
    if (untouched.document_ids.count(trigger_document_id(row.trigger))) untouched.triggers.insert(row.trigger);
  for (const std::string& trigger : untouched.triggers) untouched.document_ids.insert(trigger_document_id(trigger));
  return untouched;
}

std::vector<FirestoreDocument> documents_outside(const std::vector<FirestoreDocument>& cloud,
                                                 const Untouched& untouched) {
  std::vector<FirestoreDocument> usable;
  for (const FirestoreDocument& document : cloud) {
    if (untouched.document_ids.count(document.id())) continue;
    if (auto trigger = document_trigger(document); trigger && untouched.triggers.count(*trigger)) continue;
    usable.push_back(document);
  }
  return usable;
}

}  // namespace

Result<SyncResult> sync_mappings(CloudSyncManager& manager, const SyncPacing& pacing) {
  const RunningSyncMark running;
  if (!manager.firestore) return Error("Firestore client not initialized");
  if (!manager.user_id) return Error("User ID not set");
  SyncResult result;
  const std::string user_id = *manager.user_id;
  const int64_t started_at = unix_now();
  auto listed = list_with_retries(*manager.firestore, user_collection_path(user_id, kMappingsCollection),
                                  "Failed to fetch remote mappings", pacing);
  if (!listed) {
    Error error = std::move(listed).error();
    result.errors.push_back(classify_sync_error(error).title);
    result.failure = error;
    // A failed run is recorded like any other, so the user sees it failed.
    auto lock = manager.database.lock();
    if (check_same_account(lock.connection(), user_id)) write_statistics(lock.connection(), result);
    return result;
  }
  const FirestoreListing listing = std::move(*listed);
  const std::vector<FirestoreDocument>& cloud = listing.documents;
  auto state = read_local_sync_state(manager.database, user_id);
  if (!state) return std::move(state).error();
  std::vector<StoredMapping> local = std::move(state->rows);
  std::optional<SyncedTriggers> synced = std::move(state->synced);
  result.cloud_count = cloud.size();
  result.local_count = local.size();
  result.listing_complete = listing.complete();
  if (auto text = incomplete_listing_text(listing)) add_error(result, *text, Error(*text));

  std::vector<SkippedTrigger> collisions = find_document_id_collisions(local, cloud);
  const Untouched untouched = untouched_triggers(local, listing, collisions);
  const std::vector<FirestoreDocument> usable = documents_outside(cloud, untouched);

  std::vector<SyncConflict> conflicts =
      drop_conflicts_unchanged_here(detect_conflicts(local, usable), local, usable, synced);
  std::erase_if(conflicts, [&](const SyncConflict& c) { return untouched.triggers.count(c.trigger) > 0; });
  result.conflicts_detected = conflicts.size();
  ConflictStep step = handle_sync_conflicts(manager, local, usable, conflicts);
  for (std::string& text : step.errors) add_error(result, text, Error(text));
  std::unordered_set<std::string> held;  // the remaining conflicts: neither pulled nor pushed
  std::vector<SyncConflict> remaining;
  for (const SyncConflict& conflict : conflicts) {
    if (step.local_won.count(conflict.trigger)) continue;
    held.insert(conflict.trigger);
    remaining.push_back(conflict);
  }

  std::unordered_set<std::string> not_deleted = held;
  not_deleted.insert(untouched.triggers.begin(), untouched.triggers.end());
  delete_cloud_orphans(manager, result, usable, not_deleted, pacing);
  if (result.listing_complete) delete_local_orphans(manager, result, cloud, untouched.triggers);
  if (result.local_deleted > 0 && manager.on_triggers_changed) manager.on_triggers_changed();
  pull(manager, result, usable, remaining);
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

  {
    auto lock = manager.database.lock();
    Connection& db = lock.connection();
    if (Status same = check_same_account(db, user_id); !same) {
      add_error(result, same.error().message(), same.error());
      return result;
    }
    write_statistics(db, result);
    if (result.errors.empty()) {
      auto rows = list_mappings(db);
      if (rows) (void)write_synced_triggers(db, user_id, *rows, in_cloud, held, started_at);
    }
  }
  if (Status metadata = update_sync_metadata(manager, result, pacing); !metadata)
    log_debug("Sync: the sync record was not written: " + metadata.error().message());
  return result;
}

// ---- Sync metadata ------------------------------------------------------------------

namespace {

struct SyncMetadata {
  std::optional<std::string> last_sync_at;
  uint64_t total_syncs = 0;
  uint64_t total_mappings_synced = 0;
  uint64_t total_conflicts_detected = 0;
};

bool has_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::optional<SyncMetadata> read_sync_metadata(const json& plain) {
  try {
    SyncMetadata m;
    plain.at("hardware_id").get<std::string>();
    plain.at("last_sync_status").get<std::string>();
    plain.at("updated_at").get<std::string>();
    for (const char* key : {"last_sync_at", "last_sync_attempt_at"})
      if (plain.contains(key) && !plain.at(key).is_null()) {
        std::string text = plain.at(key).get<std::string>();
        if (std::string(key) == "last_sync_at") m.last_sync_at = text;
      }
    auto count = [&](const char* key) {
      const json& v = plain.at(key);
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        throw std::runtime_error("count");
      return v.get<uint64_t>();
    };
    m.total_syncs = count("total_syncs");
    m.total_mappings_synced = count("total_mappings_synced");
    m.total_conflicts_detected = count("total_conflicts_detected");
    count("last_sync_mappings_count");
    count("last_sync_conflicts_count");
    for (const json& e : plain.at("last_sync_errors").get_ref<const json::array_t&>()) e.get<std::string>();
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SyncMetadata> fetch_sync_metadata(const FirestoreClient& client, const std::string& path,
                                                const SyncPacing& pacing) {
  static constexpr std::initializer_list<const char*> kUnreadable = {"arrayValue.values must be an array",
                                                                     "Failed to parse Firestore document"};
  auto wait = pacing.first_retry_wait;
  for (int attempt = 0; attempt < kSyncAttempts; ++attempt) {
    std::optional<Error> wrapped;
    auto document = get_document(client, path);
    if (!document) {
      const std::string& text = document.error().message();
      if (has_any(text, {"Document not found", "404"})) return std::nullopt;
      if (has_any(text, kUnreadable)) {
        (void)delete_document(client, path);
        return std::nullopt;
      }
      wrapped = std::move(document).error().wrap("Failed to fetch sync metadata");
    } else {
      auto plain = firestore_fields_to_json(document->fields);
      if (!plain) {
        if (has_any(plain.error().message(), kUnreadable)) {
          (void)delete_document(client, path);
          return std::nullopt;
        }
        wrapped = std::move(plain).error().wrap("Failed to deserialize sync metadata");
      } else {
        if (auto record = read_sync_metadata(*plain)) return record;
        (void)delete_document(client, path);
        return std::nullopt;
      }
    }
    if (attempt + 1 >= kSyncAttempts || !is_retryable_sync_error(*wrapped)) return std::nullopt;
    auto ms = std::min(wait, pacing.max_retry_wait);
    write_stderr_line("[SYNC_ERROR] Retry attempt " + std::to_string(attempt + 1) + " failed, waiting " +
                      std::to_string(ms.count()) + "ms before retry");
    std::this_thread::sleep_for(ms);
    wait *= 2;
  }
  return std::nullopt;
}

}  // namespace

Status update_sync_metadata(CloudSyncManager& manager, const SyncResult& result, const SyncPacing& pacing) {
  if (!manager.firestore) return Error("Firestore client not initialized");
  if (!manager.user_id) return Error("User ID not set");
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  std::string path = user_collection_path(*manager.user_id, kSyncMetadataCollection) + "/" + *hardware_id;
  std::optional<SyncMetadata> existing = fetch_sync_metadata(*manager.firestore, path, pacing);
  std::string now = format_rfc3339(cloud_now());
  std::string status = sync_status(result);
  SyncMetadata old = existing.value_or(SyncMetadata{});
  json errors = json::array();
  for (const std::string& e : result.errors) errors.push_back(e);
  std::optional<std::string> last_sync_at = status == "success" ? std::optional<std::string>(now) : old.last_sync_at;
  json record{{"hardware_id", *hardware_id},
              {"last_sync_at", last_sync_at ? json(*last_sync_at) : json()},
              {"last_sync_attempt_at", now},
              {"last_sync_status", status},
              {"total_syncs", old.total_syncs + (status == "success" ? 1 : 0)},
              {"total_mappings_synced", old.total_mappings_synced + result.mappings_pushed},
              {"total_conflicts_detected", old.total_conflicts_detected + result.conflicts_detected},
              {"last_sync_mappings_count", result.mappings_pushed},
              {"last_sync_conflicts_count", result.conflicts_detected},
              {"last_sync_errors", errors},
              {"updated_at", now}};
  return patch_document(*manager.firestore, path, record);
}

// ---- Device registration and background sync -----------------------------------------

namespace {

bool switch_on(Connection& db, const char* key) {
  auto value = get_setting(db, key);
  if (!value || !*value) return true;
  return **value == "true";
}

std::optional<std::string> host_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = get_env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

Status update_device_registration(CloudSyncManager& manager) {
  DeviceSettings settings;
  std::string id_token;
  {
    auto lock = manager.database.lock();
    auto token = load_auth_token(lock.connection());
    if (!token) return std::move(token).error().wrap("Failed to get auth token");
    if (!*token) return Error("No auth token available");
    settings.enabled = switch_on(lock.connection(), "enabled");
    settings.show_popup = switch_on(lock.connection(), "show_popup");
    id_token = (*token)->id_token;
  }
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  settings.hostname = host_name();
  settings.cloud_sync_enabled = true;
  auto registered = register_device(id_token, *hardware_id, kAppVersion, settings);
  secure_clear(id_token);
  if (!registered) return std::move(registered).error();
  return success();
}

std::string sync_error_toast_text(const Error& error) {
  SyncErrorInfo info = classify_sync_error(error);
  return info.title + "\n\n" + info.advice;
}

void background_sync_thread(std::string id_token, std::string user_id) {
  CloudSyncManager manager;
  Status initialized = initialize_firestore(manager, id_token, user_id);
  secure_clear(id_token);
  if (!initialized) return;
  (void)block_on_update_device_registration(manager);
  auto result = block_on_sync_mappings(manager);
  if (!result) {
    show_toast(sync_error_toast_text(result.error()), true);
  } else if (result->failure) {
    // Everything the run tried must have worked; tell the user what did not.
    show_toast(sync_error_toast_text(*result->failure), true);
  }
}

void request_background_sync() {
  if (!ensure_valid_token()) return;
  std::string id_token, user_id;
  {
    auto lock = get_database().lock();
    auto token = load_auth_token(lock.connection());
    if (!token || !*token) return;
    id_token = (*token)->id_token;
    user_id = (*token)->uid;
  }
  try {
    std::thread(background_sync_thread, std::move(id_token), std::move(user_id)).detach();
  } catch (const std::exception&) {
  }
}

namespace {
struct SyncDebouncer {
  std::mutex mutex;
  std::optional<Clock::time_point> pending_since;
  bool pending = false;
};
SyncDebouncer& debouncer() {
  static SyncDebouncer instance;
  return instance;
}
}  // namespace

void flush_sync_debouncer() {
  {
    std::lock_guard guard(debouncer().mutex);
    debouncer().pending_since.reset();
    debouncer().pending = false;
  }
  request_background_sync();
}

}  // namespace brevora
