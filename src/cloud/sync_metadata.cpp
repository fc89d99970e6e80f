/*
 * Carries a device's running sync totals from one run to the next in a single cloud record. The
 * old record is fetched through the shared retry loop and passed through a strict reader that
 * gives back either all its totals or nothing. The new record is then built from those totals plus
 * the run's own counts and written under the same path. The fetch has to come before the write,
 * because the totals exist nowhere else in this code.
 */
#include "sync_metadata.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "firestore.h"
#include "firestore_value.h"
#include "hardware_id.h"

namespace brevora {

using nlohmann::json;

namespace {

// Holds only what the next record takes over from the last one; the reader checks the other fields
// and drops them.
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

// Accepts a record only when every required field is present with the right type. A missing key or
// wrong type throws inside the try and comes out as nullopt, so no half-read totals escape.
std::optional<SyncMetadata> read_sync_metadata(const json& plain) {
  try {
    SyncMetadata m;
    plain.at("hardware_id").get<std::string>();
    plain.at("last_sync_status").get<std::string>();
    plain.at("updated_at").get<std::string>();
    // These two may be absent or null, as last_sync_at is until a first success; any other
    // non-text value rejects the record.
    for (const char* key : {"last_sync_at", "last_sync_attempt_at"})
      if (plain.contains(key) && !plain.at(key).is_null()) {
        std::string text = plain.at(key).get<std::string>();
        if (std::string(key) == "last_sync_at") m.last_sync_at = text;
      }
    auto count = [&](const char* key) {
      const json& v = plain.at(key);
      // Signed integers are accepted from zero up, because a count may be held as signed; -1 or
      // 2.0 rejects the record.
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

// A record that is gone or cannot be read is no record: an unreadable one
// is deleted, so that the next write starts it again.
std::optional<SyncMetadata> fetch_sync_metadata(const FirestoreClient& client, const std::string& path,
                                                const SyncPacing& pacing) {
  static constexpr std::initializer_list<const char*> kUnreadable = {"arrayValue.values must be an array",
                                                                     "Failed to parse Firestore document"};
  auto none_after_deleting = [&]() -> Result<std::optional<SyncMetadata>> {
    (void)delete_document(client, path);
    // An empty optional is still a successful Result, so the retry loop stops here; the outcome of
    // the deletion is ignored.
    return std::optional<SyncMetadata>();
  };
  auto fetched = retry_sync_request(pacing, [&]() -> Result<std::optional<SyncMetadata>> {
    auto document = get_document(client, path);
    if (!document) {
      const std::string& text = document.error().message();
      // A missing document is an ordinary first sync and leaves nothing to delete.
      if (has_any(text, {"Document not found", "404"})) return std::optional<SyncMetadata>();
      if (has_any(text, kUnreadable)) return none_after_deleting();
      return std::move(document).error().wrap("Failed to fetch sync metadata");
    }
    auto plain = firestore_fields_to_json(document->fields);
    if (!plain) {
      if (has_any(plain.error().message(), kUnreadable)) return none_after_deleting();
      return std::move(plain).error().wrap("Failed to deserialize sync metadata");
    }
    if (auto record = read_sync_metadata(*plain)) return record;
    return none_after_deleting();
  });
  // A failed fetch looks the same as no record to the caller, so it does not stop the write.
  if (!fetched) return std::nullopt;
  return std::move(*fetched);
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
  // Starts as an explicit array so that a run without errors writes [] and not null, which the
  // reader would reject.
  json errors = json::array();
  for (const std::string& e : result.errors) errors.push_back(e);
  // Only a success moves this time and total_syncs: after 7 syncs, a failed run keeps the old time
  // and 7, while its pushed mappings and conflicts are still added.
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

}  // namespace brevora
