// The cloud trigger document: one per trigger in
// "users/{uid}/apps/brevora/mappings", its id, its fields, and the
// comparison of local and cloud copies that finds conflicts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "firestore.h"
#include "firestore_value.h"
#include "mappings.h"
#include "result.h"

namespace brevora {

inline constexpr const char* kMappingsCollection = "mappings";
inline constexpr int64_t kConflictWindowSeconds = 604'800;  // both copies changed within 7 days
inline constexpr int64_t kSensitiveFormatGapSeconds = 300;
inline constexpr int64_t kMinimumConflictGapSeconds = 2;
inline constexpr int64_t kMissingLocalTimeAgeSeconds = 365 * 86'400;

// "/" becomes "_SLASH_" and "\" "_BACKSLASH_"; nothing else changes.
std::string trigger_document_id(std::string_view trigger);
// The text after the last "/" of a document name, "_SLASH_" turned back.
std::string trigger_from_document_name(std::string_view name);

// "users/{uid}/apps/brevora/mappings/{id}", or an error naming why the
// service cannot hold this trigger under its id: "Trigger '{t}' cannot be
// stored in the cloud: {reason}". The sync reports such a trigger as skipped.
Result<std::string> trigger_document_path(std::string_view user_id, std::string_view trigger);

struct SkippedTrigger {
  std::string trigger;
  std::string reason;  // the outermost text of trigger_document_path's error
};

// The toast that tells the user about triggers the cloud cannot hold, for
// those among them not yet told in this process; nothing when all were.
// Marks them as told.
std::optional<std::string> take_skipped_triggers_notice(const std::vector<SkippedTrigger>& skipped);
// Names every skipped trigger on the standard error stream and in the debug
// log, and shows the notice above as a toast.
void announce_skipped_triggers(const std::vector<SkippedTrigger>& skipped);

// The trigger a cloud document stands for: its `trigger` field when that is
// a StringValue, the name's last segment when the field is absent, nothing
// when the field has another type (such a document is ignored).
std::optional<std::string> document_trigger(const FirestoreDocument& document);
// The document's `updated_at` when it is RFC 3339 text; else its updateTime.
std::optional<CloudTime> document_time(const FirestoreDocument& document);
// Only the `updated_at` field (the pulls and the push ignore the service time).
std::optional<CloudTime> document_updated_at_field(const FirestoreDocument& document);
// `replacement_format` when it is an IntegerValue of 0 to 255; else 0.
ReplacementFormat document_format(const FirestoreDocument& document);
bool document_is_sensitive(const FirestoreDocument& document);
// The StringValue text of a field, or the empty text.
std::string document_text(const FirestoreDocument& document, std::string_view field);

// The row's updated_at, or `now` minus 365 days when it has none.
CloudTime local_mapping_time(const StoredMapping& mapping, CloudTime now);

// The plain record a push writes: trigger, replacement_encrypted (hex of the
// sealed bytes), replacement_plaintext, replacement_format, is_sensitive,
// updated_at (the time of the write).
nlohmann::json trigger_document_record(const StoredMapping& mapping, CloudTime written_at);

struct ConflictSide {
  nlohmann::json data;  // trigger, replacement_encrypted, replacement_plaintext, replacement_format, is_sensitive
  CloudTime updated_at;
};

struct SyncConflict {
  std::string conflict_type = "mapping";
  std::string trigger;
  ConflictSide local;
  ConflictSide cloud;
};

nlohmann::json local_conflict_data(const StoredMapping& mapping);
nlohmann::json cloud_conflict_data(const std::string& trigger, const FirestoreDocument& document);

// The pairs changed on both sides, in the order of the local list. Pure; the
// first form reads the system clock.
std::vector<SyncConflict> detect_conflicts(const std::vector<StoredMapping>& local,
                                           const std::vector<FirestoreDocument>& cloud);
std::vector<SyncConflict> detect_conflicts(const std::vector<StoredMapping>& local,
                                           const std::vector<FirestoreDocument>& cloud, CloudTime now);

}  // namespace brevora
