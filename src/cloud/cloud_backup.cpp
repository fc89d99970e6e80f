/*
 * Builds a backup record of the local triggers and switches, uploads it to the signed-in user's
 * collection, then deletes surplus old ones. `make_cloud_backup` drives it: it lists the account's
 * backups, builds and prints the new record, checks the printed size, writes the document, stores
 * the time and only then prunes. Local rows pass through `backup_mappings`, which drops those that
 * may not be stored; listed documents pass through `read_cloud_backup`, whose readers stop at the
 * first failure. Functions share the `CloudSyncManager`, whose client and user id must be present
 * before they are dereferenced, and take its database lock briefly, never across a network call
 * made here.
 */
#include "cloud_backup.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <limits>
#include <thread>

#include "app_version.h"
#include "auth_token.h"
#include "clock.h"
#include "cloud_documents.h"
#include "console.h"
#include "firestore_value.h"
#include "hardware_id.h"
#include "logging.h"
#include "settings.h"
#include "text.h"
#include "win32.h"

namespace brevora {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- The record ---------------------------------------------------------------

namespace {

// `ordered_json` prints members in the order they are assigned, so these lines fix the printed
// order. It matches the member list in `read_backup_mapping`, which also gives the positions for
// the array form; a new member belongs at the same place in both.
ordered_json mapping_json(const BackupMapping& m) {
  ordered_json out = ordered_json::object();
  out["trigger"] = m.trigger;
  out["replacement"] = m.replacement;
  out["replacement_format"] = m.replacement_format;
  out["is_sensitive"] = m.is_sensitive;
  out["is_encrypted"] = m.is_encrypted;
  return out;
}

// An absent value is written as an explicit null, so the key stays in the record;
// `read_optional_text` turns the null back into an absent value.
ordered_json optional_text_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// The nine outer members follow the same order as the list in `read_cloud_backup`.
ordered_json cloud_backup_json(const CloudBackup& backup) {
  ordered_json mappings = ordered_json::array();
  for (const BackupMapping& m : backup.data.mappings) mappings.push_back(mapping_json(m));
  ordered_json settings = ordered_json::object();
  settings["enabled"] = backup.data.settings.enabled;
  settings["show_popup"] = backup.data.settings.show_popup;
  settings["cloud_sync_enabled"] = backup.data.settings.cloud_sync_enabled;
  ordered_json data = ordered_json::object();
  data["mappings"] = std::move(mappings);
  data["settings"] = std::move(settings);

  ordered_json out = ordered_json::object();
  out["id"] = backup.id;
  out["timestamp"] = backup.timestamp;
  out["app_version"] = backup.app_version;
  out["device_hardware_id"] = backup.device_hardware_id;
  out["device_name"] = optional_text_json(backup.device_name);
  out["mapping_count"] = backup.mapping_count;
  out["note"] = optional_text_json(backup.note);
  out["backup_schema_version"] = backup.backup_schema_version;
  out["data"] = std::move(data);
  return out;
}

// `dump` throws when a string is not valid UTF-8, which a trigger or note could contain; the catch
// turns that into an ordinary error, so the backup ends before anything is written.
Result<std::string> print_cloud_backup(const CloudBackup& backup) {
  try {
    return cloud_backup_json(backup).dump(2);
  } catch (const std::exception& e) {
    return Error("Failed to serialize backup", Error(e.what()));
  }
}

// The limit itself still fits: 1,000,000 bytes pass and 1,000,001 fail. `make_cloud_backup` passes
// the length of the indented text, so line breaks and indentation count too.
Status check_backup_size(size_t printed_bytes) {
  if (printed_bytes <= kMaxBackupBytes) return success();
  return Error("Backup too large (" + std::to_string(printed_bytes) +
               " bytes). Firestore limit is 1MB. Consider reducing number of mappings.");
}

// ---- Reading a record back ---------------------------------------------------------

namespace {

// The members of one record, given as an object or as an array in order.
class RecordView {
 public:
  // An array must have exactly one element per member, optional ones included, so a `CloudBackup`
  // array needs nine elements with null in place of an absent note. An object is accepted whatever
  // its keys; absent ones surface later through `find` or `require`, and extra ones are ignored.
  static Result<RecordView> open(const json& value, const char* name, std::initializer_list<const char*> members) {
    const std::string expected = std::string("struct ") + name;
    if (value.is_object()) return RecordView(&value, members);
    if (value.is_array()) {
      if (value.size() != members.size())
        return Error("invalid length " + std::to_string(value.size()) + ", expected " + expected + " with " +
                     std::to_string(members.size()) + " elements");
      return RecordView(&value, members);
    }
    return json_type_error(value, expected);
  }

  // Nothing when the member is missing from an object.
  const json* find(size_t index) const {
    // In range for any index below the member count, because `open` has compared the sizes. A null
    // element comes back as a pointer to a JSON null, not as a null pointer.
    if (value_->is_array()) return &(*value_)[index];
    auto it = value_->find(members_[index]);
    return it == value_->end() ? nullptr : &*it;
  }

  // Only absence fails here. A member that is present but null is returned, and the type reader
  // that follows rejects it.
  Result<const json*> require(size_t index) const {
    if (const json* found = find(index)) return found;
    return Error(std::string("missing field `") + members_[index] + "`");
  }

 private:
  // Private, so a view can be obtained only through the shape and length checks in `open`.
  RecordView(const json* value, std::initializer_list<const char*> members) : value_(value), members_(members) {}
  // Borrowed: the JSON value must outlive the view.
  const json* value_;
  // Copies the pointers because an `initializer_list` does not own its elements beyond the call
  // that made it. The names themselves are not copied; callers pass string literals.
  std::vector<const char*> members_;
};

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return json_type_error(value, "a string");
  return value.get<std::string>();
}

// Takes a pointer so that a missing member (null pointer) and a JSON null give the same empty
// result. Any other non-string value is still an error.
Result<std::optional<std::string>> read_optional_text(const json* value) {
  if (!value || value->is_null()) return std::optional<std::string>();
  auto text = read_text(*value);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return json_type_error(value, "a boolean");
  return value.get<bool>();
}

// Accepts integers only: 1.0 is stored as a floating-point number and gets a type error. An
// integer outside the range gets the other error; with a maximum of 255, 300 gives "invalid value:
// integer `300`, expected u8".
Result<uint64_t> read_unsigned(const json& value, uint64_t max, const char* type_name) {
  if (!value.is_number_integer()) return json_type_error(value, type_name);
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    // The library keeps signed and unsigned integers apart, and a non-negative number may be held
    // as either. The sign is tested before the cast, since -1 cast to `uint64_t` would become the
    // largest value and pass a 64-bit maximum.
    if (number <= max) return number;
  } else if (int64_t number = value.get<int64_t>(); number >= 0 && static_cast<uint64_t>(number) <= max) {
    return static_cast<uint64_t>(number);
  }
  return Error("invalid value: integer `" + value.dump() + "`, expected " + type_name);
}

// Each reader leaves the first failure in `error` and stops filling in.
struct Fill {
  std::optional<Error> error;

  // Does nothing once `error` is set, so a record's members can be listed one after another
  // without checks between them, and the error kept is that of the earliest bad member. `out` is
  // assigned only on success.
  template <typename T, typename F>
  void member(const RecordView& view, size_t index, T& out, F read) {
    if (error) return;
    auto found = view.require(index);
    if (!found) {
      error = std::move(found).error();
      return;
    }
    // The first `*` unwraps the result, the second follows the pointer into the JSON value.
    auto value = read(**found);
    if (!value) {
      error = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }

  // Uses `find` instead of `require`, so a missing member is no error, while one of the wrong type
  // is.
  void optional_text(const RecordView& view, size_t index, std::optional<std::string>& out) {
    if (error) return;
    auto value = read_optional_text(view.find(index));
    if (!value) {
      error = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }
};

// An unsigned number that fits `T`, named `type_name` in the error.
template <typename T>
Result<T> read_bounded(const json& value, const char* type_name) {
  // The maximum comes from `T` itself, which is what makes the narrowing cast below lossless.
  auto n = read_unsigned(value, std::numeric_limits<T>::max(), type_name);
  if (!n) return std::move(n).error();
  return static_cast<T>(*n);
}

// `Fill::member` calls its reader with the JSON value alone, so these fix the target type and the
// name shown in errors.
auto as_u64 = [](const json& v) { return read_bounded<uint64_t>(v, "u64"); };
auto as_u32 = [](const json& v) { return read_bounded<uint32_t>(v, "u32"); };
auto as_u8 = [](const json& v) { return read_bounded<uint8_t>(v, "u8"); };

// One record `name` with `members`, which `fill_members(view, fill, record)`
// reads in order; the first failure is the result.
template <typename T, typename FillMembers>
Result<T> read_record(const json& value, const char* name, std::initializer_list<const char*> members,
                      FillMembers fill_members) {
  // The shape is checked before any member is read. On failure the partly filled `record` is
  // dropped, so callers get either a complete record or an error.
  auto view = RecordView::open(value, name, members);
  if (!view) return std::move(view).error();
  T record;
  Fill fill;
  fill_members(*view, fill, record);
  if (fill.error) return *fill.error;
  return record;
}

// The numbers passed to `fill` are positions in the name list just above them. Inserting or
// reordering a name without renumbering would read the wrong member, and would also change the
// accepted array form.
Result<BackupMapping> read_backup_mapping(const json& value) {
  return read_record<BackupMapping>(value, "BackupMapping",
                                    {"trigger", "replacement", "replacement_format", "is_sensitive", "is_encrypted"},
                                    [](const RecordView& view, Fill& fill, BackupMapping& m) {
                                      fill.member(view, 0, m.trigger, read_text);
                                      fill.member(view, 1, m.replacement, read_text);
                                      fill.member(view, 2, m.replacement_format, as_u8);
                                      fill.member(view, 3, m.is_sensitive, read_bool);
                                      fill.member(view, 4, m.is_encrypted, read_bool);
                                    });
}

Result<BackupSettings> read_backup_settings(const json& value) {
  return read_record<BackupSettings>(value, "BackupSettings", {"enabled", "show_popup", "cloud_sync_enabled"},
                                     [](const RecordView& view, Fill& fill, BackupSettings& s) {
                                       fill.member(view, 0, s.enabled, read_bool);
                                       fill.member(view, 1, s.show_popup, read_bool);
                                       fill.member(view, 2, s.cloud_sync_enabled, read_bool);
                                     });
}

// One bad entry fails the whole list, and with it the backup that holds it; `read_backup_listing`
// then files that document as unreadable rather than showing it with entries missing.
Result<std::vector<BackupMapping>> read_mapping_list(const json& value) {
  if (!value.is_array()) return json_type_error(value, "a sequence");
  std::vector<BackupMapping> mappings;
  for (const json& element : value) {
    auto m = read_backup_mapping(element);
    if (!m) return std::move(m).error();
    mappings.push_back(std::move(*m));
  }
  return mappings;
}

Result<CloudBackupData> read_backup_data(const json& value) {
  return read_record<CloudBackupData>(value, "CloudBackupData", {"mappings", "settings"},
                                      [](const RecordView& view, Fill& fill, CloudBackupData& d) {
                                        fill.member(view, 0, d.mappings, read_mapping_list);
                                        fill.member(view, 1, d.settings, read_backup_settings);
                                      });
}

}  // namespace

Result<CloudBackup> read_cloud_backup(const json& value) {
  return read_record<CloudBackup>(value, "CloudBackup",
                                  {"id", "timestamp", "app_version", "device_hardware_id", "device_name",
                                   "mapping_count", "note", "backup_schema_version", "data"},
                                  [](const RecordView& view, Fill& fill, CloudBackup& b) {
                                    fill.member(view, 0, b.id, read_text);
                                    fill.member(view, 1, b.timestamp, read_text);
                                    fill.member(view, 2, b.app_version, read_text);
                                    fill.member(view, 3, b.device_hardware_id, read_text);
                                    fill.optional_text(view, 4, b.device_name);
                                    fill.member(view, 5, b.mapping_count, as_u64);
                                    fill.optional_text(view, 6, b.note);
                                    // When the member is missing, the struct's default stays in
                                    // place. A null that is present is not treated as missing: it
                                    // reaches `as_u32` and fails.
                                    if (!fill.error && view.find(7))
                                      fill.member(view, 7, b.backup_schema_version, as_u32);
                                    fill.member(view, 8, b.data, read_backup_data);
                                  });
}

// ---- Local triggers and switches --------------------------------------------------

bool backup_switch(const std::optional<std::string>& value) { return !value || *value == "true"; }

namespace {

// Why a row stays out of the backup, as its line; nothing when it goes in.
std::optional<std::string> leave_out_reason(const StoredMapping& row, const std::string& sealed_hex) {
  // Checked first and reported without the trigger's text, so the later messages that quote a
  // trigger quote at most 100 bytes.
  if (row.trigger.size() > kMaxBackupTriggerBytes) return std::string("[SECURITY] Skipping mapping - trigger too long");
  // Backing up an unreadable row as empty text would store a wrong copy
  // that looks right.
  if (row.unreadable) return "[BACKUP] Skipping mapping '" + row.trigger + "' - its stored replacement cannot be read";
  // A sensitive row is judged by its sealed bytes alone, and its plain text is never looked at. At
  // two digits per byte, 5,000 sealed bytes make 10,000 characters and fit, while 5,001 make
  // 10,002 and are left out.
  if (row.is_sensitive) {
    if (!row.encrypted || row.encrypted->empty())
      return "[SECURITY] Skipping sensitive mapping '" + row.trigger + "' - not encrypted";
    if (sealed_hex.size() > kMaxBackupReplacementChars)
      return std::string("[SECURITY] Skipping mapping - encrypted replacement too large");
    return std::nullopt;
  }
  // `size()` counts bytes, so text with multi-byte characters reaches the limit with fewer visible
  // characters. A row without plain text passes and is stored with an empty replacement.
  if (row.plaintext && row.plaintext->size() > kMaxBackupReplacementChars)
    return std::string("[SECURITY] Skipping mapping - replacement too long");
  return std::nullopt;
}

}  // namespace

std::vector<BackupMapping> backup_mappings(const std::vector<StoredMapping>& rows) {
  std::vector<BackupMapping> entries;
  for (const StoredMapping& row : rows) {
    // Encoded once, then used both for the size check and as the stored replacement. It stays
    // empty for a row that is not sensitive, even if it has sealed bytes.
    const std::string sealed_hex = row.is_sensitive && row.encrypted ? to_hex(*row.encrypted) : std::string();
    if (auto reason = leave_out_reason(row, sealed_hex)) {
      write_stderr_line(*reason);
      continue;
    }
    BackupMapping entry;
    entry.trigger = row.trigger;
    entry.replacement = row.is_sensitive ? sealed_hex : row.plaintext.value_or(std::string());
    entry.replacement_format = row.replacement_type;
    entry.is_sensitive = row.is_sensitive;
    // Follows `is_sensitive` directly: a sensitive row without sealed bytes has already been
    // skipped, so one that gets here carries sealed text.
    entry.is_encrypted = row.is_sensitive;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::string> backup_device_name() {
  if (auto name = get_env("COMPUTERNAME")) return name;
  return get_env("HOSTNAME");
}

// "/" separates the segments of a document path, so an unescaped one in the id would address a
// different place than a single document in this collection.
std::string backup_document_path(std::string_view user_id, std::string_view backup_id) {
  // The same escaping as trigger document ids.
  return user_collection_path(user_id, kBackupsCollection) + "/" + trigger_document_id(backup_id);
}

// ---- Listing and pruning --------------------------------------------------------

namespace {

// Goes from Firestore fields to plain JSON, then to a record, then to a parsed time; a failure at
// any stage makes the document unreadable.
Result<ListedBackup> read_listed_backup(const FirestoreDocument& document) {
  auto plain = firestore_fields_to_json(document.fields);
  if (!plain) return std::move(plain).error();
  auto backup = read_cloud_backup(*plain);
  if (!backup) return Error("Failed to deserialize document", std::move(backup).error());
  auto time = parse_rfc3339(backup->timestamp);
  // A backup without a usable time cannot be placed by age, so it counts as unreadable and is
  // never chosen for removal. The text is quoted through `dump` with invalid UTF-8 replaced, so
  // that building the message does not throw.
  if (!time)
    return Error(
        "Invalid backup timestamp",
        Error("not an RFC 3339 time: " + json(backup->timestamp).dump(-1, ' ', false, json::error_handler_t::replace)));
  // Takes the id from the document's name, not from the record inside it, because removals address
  // the document.
  return ListedBackup{document.id(), std::move(*backup), *time};
}

// Run before the client and the user id are dereferenced.
Status check_manager(const CloudSyncManager& manager) {
  if (!manager.firestore) return Error("Firestore client not initialized");
  if (!manager.user_id) return Error("User ID not set");
  return success();
}

void report(const std::string& line) {
  write_stderr_line(line);
  log_debug(line);
}

}  // namespace

BackupListing read_backup_listing(const std::vector<FirestoreDocument>& documents) {
  BackupListing listing;
  for (const FirestoreDocument& document : documents) {
    auto listed = read_listed_backup(document);
    if (listed)
      listing.backups.push_back(std::move(*listed));
    else
      listing.unreadable.push_back({document.id(), std::move(listed).error()});
  }
  // `backups_to_prune` takes from the end of this list, so the descending order decides which
  // backups are deleted.
  std::stable_sort(listing.backups.begin(), listing.backups.end(),
                   [](const ListedBackup& a, const ListedBackup& b) { return a.time > b.time; });
  return listing;
}

Result<BackupListing> list_cloud_backups(CloudSyncManager& manager) {
  if (Status ready = check_manager(manager); !ready) return std::move(ready).error();
  auto documents = list_documents(*manager.firestore, user_collection_path(*manager.user_id, kBackupsCollection));
  if (!documents) return std::move(documents).error();
  return read_backup_listing(*documents);
}

// The result leaves room for the one backup that the list does not contain. With a retention of
// 10, 9 listed backups remove none, 10 remove 1 and 12 remove 3.
std::vector<ListedBackup> backups_to_prune(const std::vector<ListedBackup>& newest_first, size_t retention) {
  const size_t count = newest_first.size();
  if (count < retention) return {};
  // The cap matters for a retention of 0, where the sum is one more than the count and would run
  // past the start of the list.
  const size_t remove = std::min(count, count - retention + 1);
  // Reverse iterators start at the oldest entry, which gives the oldest-first order of the
  // removals.
  return std::vector<ListedBackup>(newest_first.rbegin(), newest_first.rbegin() + static_cast<ptrdiff_t>(remove));
}

// ---- Making a backup ------------------------------------------------------------

namespace {

// The account the stored sign-in belongs to now: a backup that overlaps a
// sign-out or an account switch must not put this table into the other
// account's documents.
Status check_signed_in_as(Connection& db, const std::string& user_id) {
  // Having no stored sign-in fails in the same way as having another account's.
  auto token = load_auth_token(db);
  if (!token) return std::move(token).error();
  if (!*token || (*token)->uid != user_id) return Error("The signed-in account changed during the backup");
  return success();
}

// The account check and the reading of the table share one lock, so no other holder of the lock
// can switch accounts between them.
Result<std::vector<StoredMapping>> read_local_triggers(CloudSyncManager& manager) {
  auto lock = manager.database.lock();
  if (Status same = check_signed_in_as(lock.connection(), *manager.user_id); !same) return std::move(same).error();
  return list_mappings(lock.connection());
}

// A key that was never set is no error: `backup_switch` reads it as on.
Result<bool> read_switch(CloudSyncManager& manager, const char* key) {
  auto lock = manager.database.lock();
  auto value = get_setting(lock.connection(), key);
  if (!value) return std::move(value).error();
  return backup_switch(*value);
}

// Reads the triggers first, so a changed account ends the work before a record is assembled.
Result<CloudBackup> build_backup(CloudSyncManager& manager, const std::string& hardware_id,
                                 std::optional<std::string> note) {
  auto rows = read_local_triggers(manager);
  if (!rows) return std::move(rows).error();
  auto enabled = read_switch(manager, kEnabledSetting);
  if (!enabled) return std::move(enabled).error();
  auto show_popup = read_switch(manager, kShowPopupSetting);
  if (!show_popup) return std::move(show_popup).error();

  CloudBackup backup;
  backup.data.mappings = backup_mappings(*rows);
  // The sync switch is recorded as a constant true; unlike the other two, it is not read from the
  // settings.
  backup.data.settings = BackupSettings{*enabled, *show_popup, true};
  // Counts the entries that went in, not the local rows: 12 rows with 2 skipped give 10.
  backup.mapping_count = backup.data.mappings.size();
  backup.device_name = backup_device_name();
  backup.device_hardware_id = hardware_id;
  // The id has a resolution of one second, so two backups of an account within the same second
  // share a document and the later write lands on the earlier one. The timestamp comes from a
  // separate clock call, so neither should be derived from the other.
  backup.id = "backup_" + std::to_string(unix_now());
  backup.timestamp = format_rfc3339(cloud_now());
  backup.note = std::move(note);
  backup.app_version = kAppVersion;
  backup.backup_schema_version = kBackupSchemaVersion;
  return backup;
}

Status record_backup_time(CloudSyncManager& manager) {
  auto lock = manager.database.lock();
  return set_setting(lock.connection(), kLastCloudBackupSetting, std::to_string(unix_now()));
}

// Removes the oldest backups beyond the retention count, oldest first; the
// first failure ends the removals.
void prune_old_backups(CloudSyncManager& manager, const BackupListing& listing, const BackupOptions& options,
                       BackupOutcome& outcome) {
  // The new backup must not be in this list: `backups_to_prune` already reserves a place for it,
  // and a listed entry with its id would be counted twice or even deleted.
  std::vector<ListedBackup> others;
  for (const ListedBackup& listed : listing.backups)
    if (listed.document_id != outcome.id) others.push_back(listed);  // just overwritten by the new one
  for (const ListedBackup& old : backups_to_prune(others, options.retention)) {
    // Checked anew for each removal, since the client or the user id may be gone by then.
    Status ready = check_manager(manager);
    if (ready) {
      std::this_thread::sleep_for(options.pacing.delete_gap);
      ready = delete_document(*manager.firestore,
                              user_collection_path(*manager.user_id, kBackupsCollection) + "/" + old.document_id);
    }
    // The failure goes into `outcome` instead of being returned, because the new backup is already
    // stored. Ids removed before it stay in `pruned`.
    if (!ready) {
      report("[BACKUP] Failed to remove old backup '" + old.document_id + "': " + ready.error().full_message());
      outcome.prune_error = std::move(ready).error();
      return;
    }
    outcome.pruned.push_back(old.document_id);
  }
}

}  // namespace

// The order carries the guarantees. Listing comes first, so an account that cannot be listed gets
// no new backup, and pruning works from that earlier listing without a second request. Errors up
// to the size check leave the cloud untouched.
Result<BackupOutcome> make_cloud_backup(CloudSyncManager& manager, std::optional<std::string> note,
                                        const BackupOptions& options) {
  auto listing = list_cloud_backups(manager);
  if (!listing) return std::move(listing).error();
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  for (const UnreadableBackup& bad : listing->unreadable)
    report("[BACKUP] Skipping unreadable backup '" + bad.document_id + "': " + bad.reason.full_message());

  auto backup = build_backup(manager, *hardware_id, std::move(note));
  if (!backup) return std::move(backup).error();
  auto printed = print_cloud_backup(*backup);
  if (!printed) return std::move(printed).error();
  if (Status fits = check_backup_size(printed->size()); !fits) return std::move(fits).error();
  // Parsing the printed text turns the ordered record into the plain `json` that `patch_document`
  // is given, so what is uploaded is the content whose size was checked. Plain `json` sorts its
  // keys, so the fixed member order ends here.
  json record;
  try {
    record = json::parse(*printed);
  } catch (const std::exception& e) {
    return Error("Failed to serialize backup", Error(e.what()));
  }

  std::this_thread::sleep_for(options.pacing.write_gap);
  // Guards the two dereferences in the write below; the first check was made before the listing,
  // the local reads and the pause.
  if (Status ready = check_manager(manager); !ready) return std::move(ready).error();
  if (Status written = patch_document(*manager.firestore, backup_document_path(*manager.user_id, backup->id), record);
      !written)
    return std::move(written).error();
  // Returning here also skips the pruning, so surplus backups stay until a later run lists and
  // removes them.
  if (Status recorded = record_backup_time(manager); !recorded) return std::move(recorded).error();

  BackupOutcome outcome;
  // Must be set before `prune_old_backups`, which uses it to recognise the document just written.
  outcome.id = backup->id;
  // Moves only the unreadable entries out; `listing->backups` stays intact for the pruning that
  // follows.
  outcome.unreadable = std::move(listing->unreadable);
  prune_old_backups(manager, *listing, options, outcome);
  return outcome;
}

// Runs with the default options and keeps only the id. A failed removal or an unreadable document
// is not visible to this caller, though both have already been reported on the error stream and in
// the log.
Result<std::string> create_cloud_backup(CloudSyncManager& manager, std::optional<std::string> note) {
  auto outcome = make_cloud_backup(manager, std::move(note));
  if (!outcome) return std::move(outcome).error();
  return std::move(outcome->id);
}

}  // namespace brevora
