/*
 * Keeps pending conflicts and the choices made for them in two lists under one mutex, and builds
 * and writes the cloud log entry for a conflict. A trigger moves through the queue by being added,
 * taken out for display, given a decision, and finally having that decision forgotten; until then
 * add_conflicts turns it away. The log half works apart from the queue: it looks up both copies by
 * trigger, derives an id from them, and writes a document under that id unless one is known or
 * found there. A second mutex guards the set of paths already logged.
 */
#include "conflict_queue.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "hardware_id.h"
#include "text.h"
#include "win32.h"

namespace brevora {

using nlohmann::json;

// ---- The queue -------------------------------------------------------------------

ConflictQueue& ConflictQueue::instance() {
  static ConflictQueue queue;
  return queue;
}

// The answer may be outdated as soon as the lock is released, so callers that want the conflicts
// should call take_conflicts and check for an empty list.
bool ConflictQueue::has_pending_conflicts() const {
  std::lock_guard lock(mutex_);
  return !conflicts_.empty();
}

size_t ConflictQueue::pending_conflict_count() const {
  std::lock_guard lock(mutex_);
  return conflicts_.size();
}

void ConflictQueue::add_conflicts(const std::vector<SyncConflict>& conflicts) {
  std::lock_guard lock(mutex_);
  for (const SyncConflict& conflict : conflicts) {
    // An undecided user choice must not be asked for twice: while a decision waits, the sync may
    // meet the same conflict again, and queueing it would show it once more.
    bool decided = std::any_of(decisions_.begin(), decisions_.end(),
                               [&](const ConflictDecision& d) { return d.trigger == conflict.trigger; });
    if (decided) continue;
    auto queued = std::find_if(conflicts_.begin(), conflicts_.end(),
                               [&](const SyncConflict& c) { return c.trigger == conflict.trigger; });
    // Overwriting in place keeps the trigger's position, so a refreshed conflict still counts as
    // old when the list is trimmed below. The same rule collapses duplicates within one incoming
    // list, the last one winning.
    if (queued != conflicts_.end())
      *queued = conflict;
    else
      conflicts_.push_back(conflict);
  }
  // New conflicts are appended, so the front holds the oldest. With 498 queued and 5 new triggers
  // the size is 503, and the first 3 are erased to leave 500.
  if (conflicts_.size() > kMaxPendingConflicts)
    conflicts_.erase(conflicts_.begin(), conflicts_.begin() + (conflicts_.size() - kMaxPendingConflicts));
}

std::vector<SyncConflict> ConflictQueue::take_conflicts() {
  std::lock_guard lock(mutex_);
  // Reading and emptying happen under one lock, so a conflict added by another thread lands either
  // in the returned list or in the fresh one, never lost between them.
  return std::exchange(conflicts_, {});
}

std::optional<uint8_t> ConflictQueue::decision_for(std::string_view trigger) const {
  std::lock_guard lock(mutex_);
  for (const ConflictDecision& d : decisions_)
    if (d.trigger == trigger) return d.choice;
  return std::nullopt;
}

void ConflictQueue::record_decision(std::string_view trigger, uint8_t choice) {
  std::lock_guard lock(mutex_);
  // Erasing before appending keeps at most one decision per trigger. A conflict still queued for
  // that trigger is left there; remove_conflicts is the call that drops it.
  std::erase_if(decisions_, [&](const ConflictDecision& d) { return d.trigger == trigger; });
  decisions_.push_back({std::string(trigger), choice});
}

// Once the decision is gone, add_conflicts accepts the trigger again, so call this after the
// decision has been applied and not before.
void ConflictQueue::forget_decision(std::string_view trigger) {
  std::lock_guard lock(mutex_);
  std::erase_if(decisions_, [&](const ConflictDecision& d) { return d.trigger == trigger; });
}

// Returns a copy, so the caller can walk it without holding the lock; decisions recorded later do
// not show up in it.
std::vector<ConflictDecision> ConflictQueue::decisions() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}

void ConflictQueue::remove_conflicts(const std::unordered_set<std::string>& triggers) {
  std::lock_guard lock(mutex_);
  std::erase_if(conflicts_, [&](const SyncConflict& c) { return triggers.count(c.trigger) > 0; });
}

void ConflictQueue::clear() {
  std::lock_guard lock(mutex_);
  conflicts_.clear();
  decisions_.clear();
}

// These wrappers share the one process-wide instance. Each call locks by itself, so a count read
// here can differ from what a following take_conflicts returns.
bool has_pending_conflicts() { return ConflictQueue::instance().has_pending_conflicts(); }
size_t pending_conflict_count() { return ConflictQueue::instance().pending_conflict_count(); }
void add_conflicts(const std::vector<SyncConflict>& conflicts) { ConflictQueue::instance().add_conflicts(conflicts); }
std::vector<SyncConflict> take_conflicts() { return ConflictQueue::instance().take_conflicts(); }
std::optional<uint8_t> decision_for(std::string_view trigger) {
  return ConflictQueue::instance().decision_for(trigger);
}
void record_decision(std::string_view trigger, uint8_t choice) {
  ConflictQueue::instance().record_decision(trigger, choice);
}
void forget_decision(std::string_view trigger) { ConflictQueue::instance().forget_decision(trigger); }
void remove_conflicts(const std::unordered_set<std::string>& triggers) {
  ConflictQueue::instance().remove_conflicts(triggers);
}
void clear_conflict_queue() { ConflictQueue::instance().clear(); }

// ---- The conflict log -------------------------------------------------------------

LocalDevice this_device() {
  LocalDevice device;
  if (auto id = generate_hardware_id()) device.hardware_id = *id;
  // The name ends up in a JSON document, and nlohmann::json by default throws when it serializes
  // text that is not UTF-8. Such a name is left out instead.
  if (auto name = get_env("COMPUTERNAME"); name && is_valid_utf8(*name)) device.device_name = *name;
  return device;
}

ConflictResolution resolution_for_choice(uint8_t choice) {
  switch (choice) {
    case kUseLocal:
      return ConflictResolution::UserLocal;
    case kKeepBoth:
      return ConflictResolution::UserKeepBoth;
    // Takes kUseCloud and also any number outside the enum, so a choice of 7 is logged as the
    // cloud copy winning.
    default:
      return ConflictResolution::UserCloud;
  }
}

// These strings are hashed into conflict_log_id as well as stored. Changing one gives already
// logged conflicts new ids, and they would be logged a second time.
std::string resolution_method(ConflictResolution resolution) {
  switch (resolution) {
    case ConflictResolution::LastWriteWins:
      return "lww";
    case ConflictResolution::UserLocal:
      return "user_local";
    case ConflictResolution::UserCloud:
      return "user_cloud";
    case ConflictResolution::UserKeepBoth:
      return "user_keep_both";
  }
  return "lww";
}

// The returned pointers point into the two vectors passed in, so they hold only while those
// vectors live and are not modified.
ConflictCopies find_conflict_copies(const std::vector<StoredMapping>& local,
                                    const std::vector<FirestoreDocument>& cloud, std::string_view trigger) {
  ConflictCopies copies;
  for (const StoredMapping& m : local) {
    if (m.trigger == trigger) {
      copies.local = &m;
      break;
    }
  }
  for (const FirestoreDocument& d : cloud) {
    auto t = document_trigger(d);
    if (t && *t == trigger) {
      copies.cloud = &d;
      break;
    }
  }
  return copies;
}

namespace {

// A document without a usable update time is treated as kMissingLocalTimeAgeSeconds old, counted
// from `now`. The result therefore changes from run to run and must stay out of the log id.
CloudTime cloud_copy_time(const FirestoreDocument& cloud, CloudTime now) {
  if (auto t = document_updated_at_field(cloud)) return *t;
  return CloudTime{now.seconds - kMissingLocalTimeAgeSeconds, now.nanos};
}

std::string compact_stamp(int64_t unix_seconds) {
  std::string text = format_rfc3339(CloudTime::from_unix(unix_seconds));  // 2025-03-01T14:05:09+00:00
  std::string stamp;
  // The first 19 characters are date and time without the offset: 2025-03-01T14:05:09 becomes
  // 20250301_140509.
  for (size_t i = 0; i < 19 && i < text.size(); ++i) {
    char c = text[i];
    if (c == '-' || c == ':') continue;
    stamp += c == 'T' ? '_' : c;
  }
  return stamp;
}

// 64-bit FNV-1a, whose multiplication is meant to wrap. The ids must come out the same in every
// run and build, which std::hash does not promise. Reading bytes as unsigned char keeps those
// above 0x7F from being sign-extended.
uint64_t fnv1a(std::string_view data, uint64_t hash = 14695981039346656037ULL) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// A "/" would split the document path, so "a/b c" becomes "a_SLASH_b_c". Different triggers can
// give the same text, such as "a b" and "a_b"; the digest over the raw trigger tells them apart.
std::string escaped_log_trigger(std::string_view trigger) {
  std::string out;
  for (char c : trigger) {
    if (c == ' ')
      out += '_';
    else if (c == '/')
      out += "_SLASH_";
    else
      out += c;
  }
  constexpr size_t kMaxTriggerPart = 200;
  if (out.size() > kMaxTriggerPart) {
    // Backs up to the start of a UTF-8 character. If a two-byte character fills bytes 199 and 200,
    // out[200] is a continuation byte, so the cut moves to 199 and the whole character goes.
    size_t cut = kMaxTriggerPart;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

json local_version(const StoredMapping& local, CloudTime time, const LocalDevice& device, std::string source) {
  return json{
      {"source", std::move(source)},
      {"device_hardware_id", device.hardware_id},
      {"device_name", device.device_name ? json(*device.device_name) : json(nullptr)},
      {"updated_at", format_rfc3339(time)},
      {"preview", local.plaintext ? *local.plaintext : std::string("[encrypted]")},
      {"is_sensitive", local.is_sensitive},
      {"preserved_data", nullptr},
  };
}

// Gives null when the field is absent, the text when it is a non-empty string, and the
// "[encrypted]" marker when it is present but empty or not a string.
json cloud_preview(const FirestoreDocument& cloud) {
  const FirestoreValue* field = cloud.field("replacement_plaintext");
  if (!field) return nullptr;
  if (field->is_string() && !field->text.empty()) return field->text;
  return "[encrypted]";
}

json cloud_version(const FirestoreDocument& cloud, CloudTime time, std::string source) {
  auto name = cloud.string_field("device_name");
  return json{
      {"source", std::move(source)},
      {"device_hardware_id", document_text(cloud, "device_hardware_id")},
      {"device_name", name ? json(*name) : json(nullptr)},
      {"updated_at", format_rfc3339(time)},
      {"preview", cloud_preview(cloud)},
      {"is_sensitive", document_is_sensitive(cloud)},
      {"preserved_data", nullptr},
  };
}

}  // namespace

std::string conflict_log_id(const StoredMapping& local, const FirestoreDocument& cloud, ConflictResolution resolution) {
  // Only what identifies the two copies goes in: never the clock.
  auto cloud_field = cloud.string_field("updated_at");
  // The zero bytes keep the parts separate: without them trigger "a1" with time 2 and trigger "a"
  // with time 12 would both start "a12". A missing time is hashed as "-".
  std::string key = local.trigger;
  key += '\0';
  key += local.updated_at ? std::to_string(*local.updated_at) : std::string("-");
  key += '\0';
  key += cloud_field.value_or("-");
  key += '\0';
  key += resolution_method(resolution);
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(key)));

  // With no time on either side this stays 0 and the stamp reads 19700101_000000, so the id is
  // still well formed and repeatable.
  int64_t newest = 0;
  if (local.updated_at) newest = *local.updated_at;
  if (cloud_field)
    if (auto t = parse_rfc3339(*cloud_field)) newest = std::max(newest, t->seconds);
  return "conf_" + compact_stamp(newest) + "_" + escaped_log_trigger(local.trigger) + "_" + digest;
}

json conflict_log_entry(const StoredMapping& local, const FirestoreDocument& cloud, ConflictResolution resolution,
                        CloudTime now, const LocalDevice& device) {
  CloudTime local_time = local_mapping_time(local, now);
  CloudTime cloud_time = cloud_copy_time(cloud, now);
  json winner, loser;
  switch (resolution) {
    case ConflictResolution::LastWriteWins:
      // The comparison is strict, so on equal times the cloud copy is recorded as the winner.
      if (local_time > cloud_time) {
        winner = local_version(local, local_time, device, "local");
        loser = cloud_version(cloud, cloud_time, "cloud");
      } else {
        winner = cloud_version(cloud, cloud_time, "cloud");
        loser = local_version(local, local_time, device, "local");
      }
      break;
    case ConflictResolution::UserLocal:
      winner = local_version(local, local_time, device, "local");
      loser = cloud_version(cloud, cloud_time, "cloud");
      break;
    case ConflictResolution::UserKeepBoth:
      winner = local_version(local, local_time, device, "local (both kept)");
      // The local copy keeps the trigger, so the cloud's replacement text and format are stored
      // with the winner.
      winner["preserved_data"] = json{{"replacement", document_text(cloud, "replacement_plaintext")},
                                      {"replacement_format", static_cast<int64_t>(document_format(cloud))}};
      loser = cloud_version(cloud, cloud_time, "cloud (logged)");
      break;
    case ConflictResolution::UserCloud:
      winner = cloud_version(cloud, cloud_time, "cloud");
      loser = local_version(local, local_time, device, "local");
      break;
  }
  CloudTime occurred{now.seconds, now.nanos};
  CloudTime expires{now.seconds + kConflictLogLifetimeSeconds, now.nanos};
  return json{
      {"conflict_id", conflict_log_id(local, cloud, resolution)},
      {"trigger", local.trigger},
      {"occurred_at", format_rfc3339(occurred)},
      {"resolution_method", resolution_method(resolution)},
      {"auto_resolved", resolution == ConflictResolution::LastWriteWins},
      {"winning_version", std::move(winner)},
      {"losing_version", std::move(loser)},
      {"sync_session_id", nullptr},
      {"expires_at", format_rfc3339(expires)},
  };
}

namespace {

std::mutex logged_mutex;
// Call only with logged_mutex held, as the set has no lock of its own. The paths contain the user
// id, so entries of different accounts do not mix.
std::set<std::string>& logged_ids() {
  static std::set<std::string> ids;
  return ids;
}

bool already_logged(const std::string& path) {
  std::lock_guard lock(logged_mutex);
  return logged_ids().count(path) > 0;
}

void remember_logged(const std::string& path) {
  std::lock_guard lock(logged_mutex);
  logged_ids().insert(path);
}

// Dereferences manager.user_id and manager.firestore without a check; both callers test them
// first.
Status write_log_entry(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                       const std::vector<FirestoreDocument>& cloud, const SyncConflict& conflict,
                       ConflictResolution resolution) {
  ConflictCopies copies = find_conflict_copies(local, cloud, conflict.trigger);
  if (!copies.local || !copies.cloud) return success();
  std::string id = conflict_log_id(*copies.local, *copies.cloud, resolution);
  std::string path = user_collection_path(*manager.user_id, kConflictLogCollection) + "/" + id;
  if (already_logged(path)) return success();
  // Logged by an earlier run of the program: leave the entry as it is.
  if (get_document(*manager.firestore, path)) {
    // Remembering the path spares the next sync this request. Leaving the entry untouched keeps
    // its first occurred_at and expires_at.
    remember_logged(path);
    return success();
  }
  json entry = conflict_log_entry(*copies.local, *copies.cloud, resolution, cloud_now(), this_device());
  Status written = patch_document(*manager.firestore, path, entry);
  // A failed write is not remembered, so the next attempt at the same conflict tries again.
  if (written) remember_logged(path);
  return written;
}

}  // namespace

Status log_conflict(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                    const std::vector<FirestoreDocument>& cloud, const SyncConflict& conflict) {
  ConflictCopies copies = find_conflict_copies(local, cloud, conflict.trigger);
  if (!copies.local || !copies.cloud) return success();
  if (!manager.firestore) return Error("Firestore not initialized");
  if (!manager.user_id) return Error("User ID not set");
  return write_log_entry(manager, local, cloud, conflict, ConflictResolution::LastWriteWins);
}

// The resolution is part of the id, so a conflict already logged as "lww" gets a second entry for
// the user's choice.
Status log_user_decision(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                         const std::vector<FirestoreDocument>& cloud, const SyncConflict& conflict, uint8_t choice) {
  ConflictCopies copies = find_conflict_copies(local, cloud, conflict.trigger);
  if (!copies.local || !copies.cloud) return success();
  if (!manager.user_id) return Error("User ID not set");
  if (!manager.firestore) return Error("Firestore not initialized");
  return write_log_entry(manager, local, cloud, conflict, resolution_for_choice(choice));
}

// Clears only this process's memory; entries in the cloud stay, and the next attempt finds them by
// request.
void forget_logged_conflicts() {
  std::lock_guard lock(logged_mutex);
  logged_ids().clear();
}

}  // namespace brevora
