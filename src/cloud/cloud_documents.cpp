/*
 * Translates between stored mappings and cloud trigger documents, and finds the pairs that were
 * edited on both sides. The field readers turn a document into a trigger, time, format and text,
 * with a default or nothing when a field has an unexpected type. detect_conflicts matches these
 * with the local rows by trigger and builds the JSON of both sides for each pair it reports. The
 * only state kept between calls is the process-wide set of skipped triggers the user was already
 * told about.
 */
#include "cloud_documents.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "cloud_context.h"
#include "console.h"
#include "logging.h"
#include "text.h"
#include "toast_queue.h"

namespace brevora {

using nlohmann::json;

namespace {

// Long triggers are named by their start in messages.
std::string shown_trigger(std::string_view trigger) {
  constexpr size_t kShown = 60;
  if (trigger.size() <= kShown) return std::string(trigger);
  // Backs up over UTF-8 continuation bytes so that no character is split: with a two-byte
  // character at bytes 59 and 60, the cut moves from 60 to 59.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(trigger[cut]) & 0xC0) == 0x80) --cut;
  return std::string(trigger.substr(0, cut)) + "...";
}
}  // namespace

std::string trigger_document_id(std::string_view trigger) {
  std::string id;
  id.reserve(trigger.size());
  for (char c : trigger) {
    if (c == '/')
      id += "_SLASH_";
    else if (c == '\\')
      id += "_BACKSLASH_";
    else
      id += c;
  }
  return id;
}

std::string trigger_from_document_name(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return replace_all(std::string(last), "_SLASH_", "/");
}

Result<std::string> trigger_document_path(std::string_view user_id, std::string_view trigger) {
  std::string id = trigger_document_id(trigger);
  // The check runs on the escaped id, not on the trigger, since escaping makes it longer: one "/"
  // becomes the seven characters of "_SLASH_".
  if (auto problem = document_id_problem(id))
    return Error("Trigger '" + shown_trigger(trigger) + "' cannot be stored in the cloud: " + *problem);
  return user_collection_path(user_id, kMappingsCollection) + "/" + id;
}

std::optional<std::string> take_skipped_triggers_notice(const std::vector<SkippedTrigger>& skipped) {
  static std::mutex mutex;
  // Shared by all callers in the process, hence the mutex. Nothing is removed from it, so a
  // trigger is told once until the program restarts.
  static std::set<std::string> told;
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mutex);
    // insert reports whether the trigger was new, so looking it up and marking it are one step,
    // and a duplicate in the list counts once. The key is the full trigger, because two long ones
    // can shorten to the same text.
    for (const SkippedTrigger& s : skipped)
      if (told.insert(s.trigger).second) fresh.push_back(shown_trigger(s.trigger));
  }
  if (fresh.empty()) return std::nullopt;
  if (fresh.size() == 1)
    return "The trigger '" + fresh.front() + "' cannot be stored in the cloud and is not synced. Rename it to sync it.";
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < fresh.size() && i < kNamed; ++i) names += (i ? ", '" : "'") + fresh[i] + "'";
  // With seven fresh triggers, five are named and the list ends in "and 2 more".
  if (fresh.size() > kNamed) names += " and " + std::to_string(fresh.size() - kNamed) + " more";
  return std::to_string(fresh.size()) + " triggers cannot be stored in the cloud and are not synced: " + names +
         ". Rename them to sync them.";
}

void announce_skipped_triggers(const std::vector<SkippedTrigger>& skipped) {
  for (const SkippedTrigger& s : skipped) {
    std::string line = "[SYNC] Skipped trigger '" + shown_trigger(s.trigger) + "': " + s.reason;
    write_stderr_line(line);
    log_debug(line);
  }
  // The lines above are written again on each call; the toast covers only triggers not told
  // before.
  if (auto notice = take_skipped_triggers_notice(skipped)) show_toast(*notice, true);
}

std::optional<std::string> document_trigger(const FirestoreDocument& document) {
  const FirestoreValue* field = document.field("trigger");
  if (!field) return trigger_from_document_name(document.name);
  if (!field->is_string()) return std::nullopt;
  return field->text;
}

std::optional<CloudTime> document_updated_at_field(const FirestoreDocument& document) {
  const FirestoreValue* field = document.field("updated_at");
  if (!field || !field->is_string()) return std::nullopt;
  return parse_rfc3339(field->text);
}

std::optional<CloudTime> document_time(const FirestoreDocument& document) {
  const FirestoreValue* field = document.field("updated_at");
  // The service's update time stands in only when the field is absent. A field of another type, or
  // one that does not parse, gives no time, and detect_conflicts then leaves the document out.
  if (field) {
    if (!field->is_string()) return std::nullopt;
    return parse_rfc3339(field->text);
  }
  if (document.update_time) return parse_rfc3339(*document.update_time);
  return std::nullopt;
}

ReplacementFormat document_format(const FirestoreDocument& document) {
  const FirestoreValue* field = document.field("replacement_format");
  if (!field || field->type != FirestoreType::Integer) return 0;
  return parse_u8_text(field->text).value_or(0);
}

bool document_is_sensitive(const FirestoreDocument& document) {
  const FirestoreValue* field = document.field("is_sensitive");
  return field && field->type == FirestoreType::Boolean && field->boolean;
}

std::string document_text(const FirestoreDocument& document, std::string_view name) {
  return document.string_field(name).value_or("");
}

CloudTime local_mapping_time(const StoredMapping& mapping, CloudTime now) {
  if (mapping.updated_at) return CloudTime::from_unix(*mapping.updated_at);
  // A row without a time thus counts as old: it loses to a recent cloud edit in a pull and falls
  // outside the seven-day conflict window.
  return CloudTime{now.seconds - kMissingLocalTimeAgeSeconds, now.nanos};
}

json trigger_document_record(const StoredMapping& mapping, CloudTime written_at) {
  bool sensitive = mapping.is_sensitive;
  // The sensitive flag decides which replacement field may be filled; the other is written as
  // empty text, so a record does not carry plaintext beside sealed bytes.
  return json{
      {"trigger", mapping.trigger},
      {"replacement_encrypted", sensitive && mapping.encrypted ? to_hex(*mapping.encrypted) : std::string()},
      {"replacement_plaintext", !sensitive && mapping.plaintext ? *mapping.plaintext : std::string()},
      {"replacement_format", static_cast<int64_t>(mapping.replacement_type)},
      {"is_sensitive", sensitive},
      {"updated_at", format_rfc3339(written_at)},
  };
}

json local_conflict_data(const StoredMapping& mapping) {
  // Unlike the record of a push, this gives both replacement fields as stored, whatever the flag
  // says, and no time; ConflictSide holds the time separately.
  return json{
      {"trigger", mapping.trigger},
      {"replacement_encrypted", mapping.encrypted ? to_hex(*mapping.encrypted) : std::string()},
      {"replacement_plaintext", mapping.plaintext.value_or("")},
      {"replacement_format", static_cast<int64_t>(mapping.replacement_type)},
      {"is_sensitive", mapping.is_sensitive},
  };
}

json cloud_conflict_data(const std::string& trigger, const FirestoreDocument& document) {
  return json{
      {"trigger", trigger},
      {"replacement_encrypted", document_text(document, "replacement_encrypted")},
      {"replacement_plaintext", document_text(document, "replacement_plaintext")},
      {"replacement_format", static_cast<int64_t>(document_format(document))},
      {"is_sensitive", document_is_sensitive(document)},
  };
}

std::vector<SyncConflict> detect_conflicts(const std::vector<StoredMapping>& local,
                                           const std::vector<FirestoreDocument>& cloud) {
  // The clock is read once, so all pairs are judged against the same moment.
  return detect_conflicts(local, cloud, cloud_now());
}

namespace {
struct IndexedCopy {
  CloudTime time;
  const FirestoreDocument* document;
};

bool changed_lately(CloudTime time, CloudTime now) { return whole_seconds_between(time, now) < kConflictWindowSeconds; }
}  // namespace

std::vector<SyncConflict> detect_conflicts(const std::vector<StoredMapping>& local,
                                           const std::vector<FirestoreDocument>& cloud, CloudTime now) {
  // Gives each local row a single lookup. The entries point into `cloud`, so that list must stay
  // unchanged while the index is in use. When two documents stand for the same trigger, the later
  // one in the list wins.
  std::unordered_map<std::string, IndexedCopy> index;
  for (const FirestoreDocument& document : cloud) {
    auto trigger = document_trigger(document);
    if (!trigger) continue;
    auto time = document_time(document);
    if (!time) continue;
    index.insert_or_assign(std::move(*trigger), IndexedCopy{*time, &document});
  }
  std::vector<SyncConflict> conflicts;
  if (index.empty()) return conflicts;
  for (const StoredMapping& mapping : local) {
    auto found = index.find(mapping.trigger);
    if (found == index.end()) continue;
    const FirestoreDocument& document = *found->second.document;
    CloudTime cloud_time = found->second.time;
    CloudTime local_time = local_mapping_time(mapping, now);
    bool cloud_sensitive = document_is_sensitive(document);
    ReplacementFormat cloud_format = document_format(document);
    int64_t gap = whole_seconds_between(local_time, cloud_time);
    // Only the distance between the two edits matters here, not which side is newer.
    if (gap < 0) gap = -gap;

    bool conflict;
    // When both sides are sensitive the sealed bytes are not compared. Only a different format
    // counts, and only if the copies are less than 300 seconds apart: 299 is a conflict, 300 is
    // not.
    if (mapping.is_sensitive && cloud_sensitive) {
      conflict = mapping.replacement_type != cloud_format && gap < kSensitiveFormatGapSeconds;
    } else {
      bool differ = mapping.is_sensitive != cloud_sensitive ||
                    mapping.plaintext.value_or("") != document_text(document, "replacement_plaintext") ||
                    mapping.replacement_type != cloud_format;
      // Differing copies also need a gap of at least two seconds and a change within seven days on
      // both sides. Edits made one hour and three days ago conflict; if one of them is eight days
      // old, they do not.
      conflict = differ && gap >= kMinimumConflictGapSeconds && changed_lately(local_time, now) &&
                 changed_lately(cloud_time, now);
    }
    if (!conflict) continue;
    SyncConflict c;
    c.trigger = mapping.trigger;
    c.local = ConflictSide{local_conflict_data(mapping), local_time};
    c.cloud = ConflictSide{cloud_conflict_data(mapping.trigger, document), cloud_time};
    conflicts.push_back(std::move(c));
  }
  return conflicts;
}

}  // namespace brevora
