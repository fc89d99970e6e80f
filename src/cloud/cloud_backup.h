// Backups of the triggers and switches in the user's cloud collection
// "users/{uid}/apps/brevora/backups": one document per backup, written once
// and never changed. The account keeps a bounded number of them, counted over
// all its devices; the oldest go once a new one is safely written. Their
// content is never read back into the local table (the web dashboard manages
// them); old ones are read only to decide which to remove.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_context.h"
#include "firestore.h"
#include "firestore_value.h"
#include "mappings.h"
#include "result.h"
#include "runtime.h"
#include "settings_keys.h"

namespace brevora {

inline constexpr const char* kBackupsCollection = "backups";
// How many backups the account keeps, over all its devices.
inline constexpr size_t kBackupRetentionCount = 10;
inline constexpr uint32_t kBackupSchemaVersion = 1;
inline constexpr size_t kMaxBackupBytes = 1'000'000;
inline constexpr size_t kMaxBackupTriggerBytes = 100;
// Characters of replacement: plain bytes, or hexadecimal digits of the sealed bytes.
inline constexpr size_t kMaxBackupReplacementChars = 10'000;
// kLastCloudBackupSetting holds the Unix seconds, as decimal text, of this
// device's last successful backup.

struct BackupMapping {
  std::string trigger;
  // Plain text, or the stored sealed bytes as lowercase hexadecimal (never opened).
  std::string replacement;
  uint8_t replacement_format = 0;
  bool is_sensitive = false;
  bool is_encrypted = false;
};

struct BackupSettings {
  bool enabled = true;
  bool show_popup = true;
  bool cloud_sync_enabled = true;
};

struct CloudBackupData {
  std::vector<BackupMapping> mappings;  // the local list's order: newest created_at first
  BackupSettings settings;
};

struct CloudBackup {
  std::string id;         // "backup_{unix seconds}", also the document id
  std::string timestamp;  // RFC 3339, UTC, offset written +00:00
  std::string app_version;
  std::string device_hardware_id;
  std::optional<std::string> device_name;
  uint64_t mapping_count = 0;
  std::optional<std::string> note;
  uint32_t backup_schema_version = kBackupSchemaVersion;
  CloudBackupData data;
};

// ---- The record ---------------------------------------------------------------

// The record with its members in their fixed order.
nlohmann::ordered_json cloud_backup_json(const CloudBackup& backup);
// Indented two spaces per level. Error: "Failed to serialize backup".
Result<std::string> print_cloud_backup(const CloudBackup& backup);
// Error: "Backup too large ({n} bytes). Firestore limit is 1MB. Consider
// reducing number of mappings." for a printed record over the limit.
Status check_backup_size(size_t printed_bytes);

// Reads a record from plain JSON: an object, or an array of the members in
// their order. `device_name` and `note` may be missing or null and
// `backup_schema_version` reads as 1 when missing; everything else is
// required. Type errors name "struct CloudBackup", "struct CloudBackupData",
// "struct BackupSettings" or "struct BackupMapping".
Result<CloudBackup> read_cloud_backup(const nlohmann::json& json);

// A switch as the backup records it: true for "true" or when unset.
bool backup_switch(const std::optional<std::string>& value);

// The entries of the local triggers, in list order. A trigger over a limit,
// a sensitive one without sealed bytes, or one whose stored replacement
// cannot be read is left out with one line on the standard error stream.
std::vector<BackupMapping> backup_mappings(const std::vector<StoredMapping>& rows);

// COMPUTERNAME, else HOSTNAME, else nothing.
std::optional<std::string> backup_device_name();

// "users/{uid}/apps/brevora/backups/{id}", the id's "/" and "\" escaped.
std::string backup_document_path(std::string_view user_id, std::string_view backup_id);

// ---- Listing and pruning --------------------------------------------------------

struct ListedBackup {
  std::string document_id;  // the last segment of the document's name
  CloudBackup backup;
  CloudTime time;  // the parsed timestamp
};

struct UnreadableBackup {
  std::string document_id;
  Error reason;
};

struct BackupListing {
  std::vector<ListedBackup> backups;  // newest first; equal times keep the listing's order
  // Documents that could not be read as a backup. They are reported and left
  // alone: one bad document must not stop every later backup.
  std::vector<UnreadableBackup> unreadable;
};

// Turns listed documents into a listing (pure).
BackupListing read_backup_listing(const std::vector<FirestoreDocument>& documents);

// Every backup of the account, listed once without retries.
// Errors: "Firestore client not initialized", "User ID not set", the listing's own.
Result<BackupListing> list_cloud_backups(CloudSyncManager& manager);

// The backups to remove once one more has been written, so that no more than
// `retention` remain: the oldest first. `newest_first` as in a listing.
std::vector<ListedBackup> backups_to_prune(const std::vector<ListedBackup>& newest_first, size_t retention);

// ---- Making a backup ------------------------------------------------------------

struct BackupPacing {
  std::chrono::milliseconds write_gap{100};   // before the write
  std::chrono::milliseconds delete_gap{100};  // before each removal
};

struct BackupOptions {
  size_t retention = kBackupRetentionCount;
  BackupPacing pacing;
};

struct BackupOutcome {
  std::string id;
  std::vector<std::string> pruned;  // document ids removed, in order
  std::vector<UnreadableBackup> unreadable;
  // A removal that failed after the new backup was written. The backup
  // stands; the next one removes what is left over.
  std::optional<Error> prune_error;
};

// Writes the new backup, records the time in last_cloud_backup_at, then
// removes the oldest backups beyond the retention count.
// Errors: "Firestore client not initialized", "User ID not set", the
// listing's, the hardware id's, "The signed-in account changed during the
// backup", those of reading the triggers and the switches, "Failed to
// serialize backup", "Backup too large (...)", the write's, and that of
// storing last_cloud_backup_at (the document stays written). A failed
// removal is not an error of the backup (see `prune_error`): nothing is
// removed before the new backup stands.
Result<BackupOutcome> make_cloud_backup(CloudSyncManager& manager, std::optional<std::string> note,
                                        const BackupOptions& options = {});

// The new backup's id.
Result<std::string> create_cloud_backup(CloudSyncManager& manager, std::optional<std::string> note = std::nullopt);

inline Result<std::string> create_cloud_backup_blocking(CloudSyncManager& manager,
                                                        std::optional<std::string> note = std::nullopt) {
  return block_on([&] { return create_cloud_backup(manager, note); });
}

}  // namespace brevora
