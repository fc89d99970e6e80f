/*
 * Settles which switches and triggers a start runs with, and keeps dated copies of the database
 * beside it. load_config tries config.json first; unless that migration yields a result, it reads
 * the database under its lock and hands over to keep_dated_backups. That function copies and
 * prunes at once, or leaves a request in state guarded by notice_mutex, which copy_pending_backup
 * and then rotate_pending_backups carry out. Listing the backups also deletes broken ones, so even
 * looking for a good one can change the folder. open_database_for_start covers a database that
 * will not open.
 */
#include "config.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "console.h"
#include "logging.h"
#include "mappings.h"
#include "settings.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// The dated copies of an ordinary start (below, with the backups).
void keep_dated_backups(Connection& db, const DatabaseHandle& database, const std::filesystem::path& database_path,
                        bool here);

// ---- Files -----------------------------------------------------------------

// "20240131_235959" in local time.
std::string file_stamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

bool move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

// Binary mode keeps the bytes as they are on disk, line ends included. The UTF-8 check comes last,
// so text that reaches the parser is known to be well formed.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error("Failed to read JSON config", Error("cannot open " + to_utf8(path.wstring())));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return Error("Failed to read JSON config", Error("read error"));
  if (!is_valid_utf8(text)) return Error("Failed to read JSON config", Error("Failed to decode the file as UTF-8"));
  return text;
}

// A folder of that name, or a path that cannot be examined, counts as no file; nothing is thrown.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// ---- Reading the switches --------------------------------------------------

// A missing key and any text but "false" mean on.
Result<bool> read_switch(Connection& db, std::string_view key) {
  // A failed query stays an error and is not taken for a missing key, so a database fault cannot
  // quietly turn a switch on.
  auto value = get_setting(db, key);
  if (!value) return std::move(value).error();
  return !(*value && **value == "false");
}

// The spelling read_switch expects: "false" is the one text it reads as off, so the two must
// change together.
const char* flag(bool value) { return value ? "true" : "false"; }

// ---- Legacy migration ------------------------------------------------------

// The corrupt file is moved aside, not copied: left in place, it would reset
// the switches on every start.
Result<Config> replace_corrupt_config(const DatabaseHandle& database, const std::filesystem::path& config_json,
                                      const Error& parse_error) {
  write_stderr_line("JSON config corrupted: " + parse_error.full_message() + ". Creating backup and using defaults.");
  const auto quarantine = config_json.parent_path() / to_wide("config.CORRUPTED." + file_stamp() + ".json");
  if (!move_replacing(config_json, quarantine))
    log_debug("Failed to create corrupted config backup: " + windows_error_message(GetLastError()));
  // save_config writes the switches and the version but no triggers, so the sample mappings reach
  // the caller without being added to the table, and triggers already stored stay as they are.
  Config defaults = default_config();
  {
    auto lock = database.lock();
    if (auto s = save_config(*lock, defaults); !s) return std::move(s).error();
  }
  return defaults;
}

// Runs inside one savepoint that is released as the last step; each failure returns before that,
// so triggers and switches are meant to arrive together or not at all. The caller must hold the
// database lock.
Status import_legacy_config(Connection& db, const Config& config) {
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::move(savepoint).error();
  size_t skipped = 0;
  // On a clash the trigger already in the database wins over the one in the file, and the number
  // passed over is reported below.
  if (auto s = import_mapping_skip_existing(db, config.mappings, &skipped); !s) return s;
  if (skipped > 0)
    write_stderr_line("Kept " + std::to_string(skipped) +
                      " existing trigger(s) during migration; the JSON copies were skipped.");
  if (auto s = set_setting(db, kEnabledSetting, flag(config.enabled)); !s) return s;
  if (auto s = set_setting(db, kShowPopupSetting, flag(config.show_popup)); !s) return s;
  // Stores the version this program writes, not the one in the file: a file marked 9 still leaves
  // 2 in the database, while the Config handed back keeps 9.
  if (auto s = set_setting(db, kConfigVersionSetting, std::to_string(kConfigVersion)); !s) return s;
  return savepoint->release();
}

// Nothing when the migration failed and the stored configuration applies.
std::optional<Result<Config>> migrate_legacy_config(const DatabaseHandle& database,
                                                    const std::filesystem::path& config_json) {
  write_stderr_line("Found existing JSON config. Migrating to encrypted database...");
  auto text = read_text_file(config_json);
  // A file that cannot be read is left in place for another try at the next start, unlike one that
  // reads but does not parse, which is moved aside.
  if (!text) {
    write_stderr_line("Failed to migrate JSON config: " + text.error().full_message() +
                      ". The file is kept; using the stored configuration.");
    return std::nullopt;
  }
  auto parsed = parse_config(*text);
  // The raw text can hold sensitive replacements in clear, so it is wiped as soon as parsing is
  // over, whether or not that succeeded.
  secure_clear(*text);
  if (!parsed) return replace_corrupt_config(database, config_json, parsed.error());

  Config config = std::move(*parsed);
  // Older files are raised to the current version, so 1 becomes 2. A newer number is kept and only
  // warned about.
  if (config.version < kConfigVersion) config.version = kConfigVersion;
  if (config.version > kConfigVersion)
    write_stderr_line("Warning: Config version " + std::to_string(config.version) +
                      " is newer than supported version " + std::to_string(kConfigVersion) +
                      ". Some features may not work.");

  // Taken after the file has been read and parsed, so other users of the database do not wait for
  // that work.
  auto lock = database.lock();
  if (auto s = import_legacy_config(*lock, config); !s) {
    write_stderr_line("Failed to migrate JSON config: " + s.error().full_message() +
                      ". The file is kept; using the stored configuration.");
    return std::nullopt;
  }
  (void)move_replacing(config_json, config_json.parent_path() / L"config.json.backup");
  write_stderr_line("Migrated JSON config to encrypted database. Original saved as backup.");
  return Result<Config>(std::move(config));
}

// ---- Ordinary start --------------------------------------------------------

Result<Config> read_stored_config(Connection& db, bool triggers) {
  // The stored version is not read here; the result carries kConfigVersion from the default member
  // value.
  Config config;
  config.mappings.clear();
  auto enabled = read_switch(db, kEnabledSetting);
  if (!enabled) return std::move(enabled).error();
  auto show_popup = read_switch(db, kShowPopupSetting);
  if (!show_popup) return std::move(show_popup).error();
  config.enabled = *enabled;
  config.show_popup = *show_popup;
  // The switches are complete at this point, so a caller that wants no triggers is spared listing
  // the whole table.
  if (!triggers) return config;

  auto rows = list_mappings(db);
  if (!rows) return std::move(rows).error();
  for (const StoredMapping& row : *rows) {
    if (row.unreadable) continue;  // already reported by list_mappings; never replaced by a placeholder
    // A sensitive replacement stays out of the in-memory record and a fixed placeholder takes its
    // place. For other rows a missing text becomes an empty replacement.
    if (row.is_sensitive)
      config.mappings.push_back({row.trigger, "***SENSITIVE***", true});
    else
      config.mappings.push_back({row.trigger, row.plaintext.value_or(std::string()), false});
  }
  return config;
}

}  // namespace

// ---- Configuration ---------------------------------------------------------

Config default_config() {
  Config config;
  config.version = kConfigVersion;
  config.enabled = true;
  config.show_popup = true;
  config.mappings = {
      {"brev", "support@nolmark.com", false},
      {"omw", "On my way!", false},
      {"addr", "123 Main Street, Anytown, USA", false},
  };
  return config;
}

Result<std::filesystem::path> get_config_path() {
  auto dirs = get_project_dirs();
  if (!dirs) return Error("Failed to determine project directories");
  std::error_code ec;
  std::filesystem::create_directories(dirs->config_dir, ec);
  // A directory that already exists sets no error, so this is reached only on a real failure.
  if (ec) return Error("Failed to create config directory", Error(ec.message()));
  return dirs->config_dir / L"config.json";
}

Result<Config> load_config(ConfigLoad load) {
  auto config_json = get_config_path();
  if (!config_json) return std::move(config_json).error();
  DatabaseHandle database = get_database();
  auto database_path = get_database_path();
  // An unknown database path is passed as an empty one, which turns off the dated backups but does
  // not stop the load.
  return load_config(database, *config_json, database_path ? *database_path : std::filesystem::path(), load);
}

Result<Config> load_config(const DatabaseHandle& database, const std::filesystem::path& config_json,
                           const std::filesystem::path& database_path, ConfigLoad load) {
  // Must run before the lock below is taken, since the migration takes the database lock itself.
  if (file_exists(config_json)) {
    // Tests whether the migration gave a result, not whether it succeeded: an error from storing
    // the defaults is returned too. Either way the call ends here, without a dated backup.
    if (auto migrated = migrate_legacy_config(database, config_json)) return std::move(*migrated);
  }

  // The lock covers the backup and its pruning, so the copy sees no half-done write.
  auto lock = database.lock();
  auto config = read_stored_config(*lock, load.triggers);
  // A configuration that cannot be read ends the start before any copy or pruning, so the existing
  // backups are not touched.
  if (!config) return config;
  if (!database_path.empty()) keep_dated_backups(*lock, database, database_path, load.backups_here);
  return config;
}

Status save_config(const Config& config) {
  auto lock = get_database().lock();
  return save_config(*lock, config);
}

Status save_config(Connection& db, const Config& config) {
  // All three or none, so a failed save leaves what was stored whole.
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::move(savepoint).error().wrap("Failed to set setting");
  if (auto s = set_setting(db, kEnabledSetting, flag(config.enabled)); !s) return s;
  if (auto s = set_setting(db, kShowPopupSetting, flag(config.show_popup)); !s) return s;
  // Writes the version the record carries, where the migration writes kConfigVersion.
  if (auto s = set_setting(db, kConfigVersionSetting, std::to_string(config.version)); !s) return s;
  return savepoint->release();
}

// ---- Dated backups ---------------------------------------------------------

namespace {

bool is_backup_name(const std::string& name) {
  // The prefix has 14 characters and the ending 3. Without the length test "config.backup.db",
  // with 16, would pass by using its last dot for both.
  return name.size() >= 17 && name.rfind("config.backup.", 0) == 0 && name.substr(name.size() - 3) == ".db";
}

// An SQLite URI naming the file read-only and unchanging: no lock, no log and
// no shared-memory file is made beside a backup that is only looked at.
std::string immutable_uri(const std::filesystem::path& path) {
  std::string text = to_utf8(path.wstring());
  std::string uri = "file:";
  if (text.size() > 1 && text[1] == ':') uri += "///";
  for (char c : text) {
    if (c == '\\') {
      uri += '/';
    } else if (c == '%' || c == '?' || c == '#') {
      // Unescaped, '?' would start the query, '#' would cut the path short and '%' would be
      // decoded. The buffer holds exactly one escape such as "%23" and its terminator.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

// One listed backup with the verdict of its inspection, kept so that callers need not read the
// whole copy again.
struct DatedBackup {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  BackupContent content = BackupContent::Broken;
};

// Every dated backup of the folder, newest first; those that are no backup
// are removed on the way and not listed.
std::vector<DatedBackup> list_good_backups(const std::filesystem::path& folder) {
  std::vector<DatedBackup> backups;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return backups;
  for (const auto& entry : it) {
    if (!is_backup_name(to_utf8(entry.path().filename().wstring()))) continue;
    std::error_code time_ec;
    auto modified = entry.last_write_time(time_ec);
    // Judged before the time error is looked at, so a broken file is removed even when its time
    // cannot be read.
    const BackupContent content = inspect_database_backup(entry.path());
    if (content == BackupContent::Broken) {
      std::error_code remove_ec;
      std::filesystem::remove(entry.path(), remove_ec);
      log_debug("Removed a database backup that holds no readable database: " + to_utf8(entry.path().wstring()));
      continue;
    }
    // A good backup without a readable time cannot be ordered, so it is left out: it is neither
    // offered as a fallback nor counted or pruned.
    if (time_ec) continue;
    backups.push_back({entry.path(), modified, content});
  }
  // Newest first; equal times fall back to the stamp in the name.
  std::sort(backups.begin(), backups.end(), [](const DatedBackup& a, const DatedBackup& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    // The stamp has fixed-width fields from year down to second, so text order is time order.
    return a.path.filename() > b.path.filename();
  });
  return backups;
}

// Held just long enough to swap or set the values below. keep_dated_backups takes it while the
// database lock is held, so taking the database lock while holding this one could deadlock.
std::mutex notice_mutex;
// Guarded by notice_mutex too.
struct PendingCopy {
  // The database that load_config was given, so the later copy is made from that one and not from
  // the process-wide one by assumption.
  DatabaseHandle database;
  std::filesystem::path path;
};
std::optional<PendingCopy> pending_copy;
// Set only after a deferred copy has succeeded; without a new copy nothing is pruned.
std::optional<std::filesystem::path> pending_rotation;
std::optional<std::string> backup_notice;

void leave_backup_notice(const std::filesystem::path& backup) {
  const std::string text = "No triggers in config.db, but the backup " + to_utf8(backup.filename().wstring()) +
                           " still holds yours. Backups are kept until triggers exist again.";
  write_stderr_line(text);
  log_debug(text);
  std::lock_guard lock(notice_mutex);
  backup_notice = text;
}

// Fails when there is no mappings table, which is how inspect_database_backup tells a foreign or
// empty database from one without triggers.
Result<size_t> count_stored_triggers(Connection& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM mappings");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return static_cast<size_t>(*row ? stmt->column_int64(0) : 0);
}

}  // namespace

BackupContent inspect_database_backup(const std::filesystem::path& path) {
  std::error_code ec;
  // On failure file_size gives a huge value rather than 0, so ec has to be tested as well, and
  // after the call that sets it.
  if (std::filesystem::file_size(path, ec) == 0 || ec) return BackupContent::Broken;
  sqlite3* raw = nullptr;
  const std::string uri = immutable_uri(path);
  const int rc =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is given an owner before rc is
  // examined.
  Connection connection(raw);
  if (rc != SQLITE_OK) return BackupContent::Broken;
  auto check = connection.prepare("PRAGMA integrity_check");
  if (!check) return BackupContent::Broken;
  auto row = check->step();
  // The check answers with a single "ok" row for a sound database; otherwise the first row
  // describes a problem.
  if (!row || !*row || check->column_text(0) != "ok") return BackupContent::Broken;
  auto triggers = count_stored_triggers(connection);
  if (!triggers) return BackupContent::Broken;
  return *triggers > 0 ? BackupContent::Triggers : BackupContent::NoTriggers;
}

// The list is newest first, so the first match is the answer. Every backup is fully checked before
// that, which takes time with large copies.
std::optional<std::filesystem::path> newest_backup_with_triggers(const std::filesystem::path& folder) {
  for (const DatedBackup& backup : list_good_backups(folder))
    if (backup.content == BackupContent::Triggers) return backup.path;
  return std::nullopt;
}

Result<std::filesystem::path> create_database_backup(Connection& db, const std::filesystem::path& database_path) {
  const auto target = database_path.parent_path() / to_wide("config.backup." + file_stamp() + ".db");
  if (auto s = db.backup_to(target); !s) {
    // On a full disk the copy stops part-way; a stub would pass for a backup.
    std::error_code ec;
    std::filesystem::remove(target, ec);
    return std::move(s).error().wrap("Failed to create database backup");
  }
  return target;
}

void rotate_database_backups(const std::filesystem::path& folder, size_t keep) {
  std::vector<DatedBackup> backups = list_good_backups(folder);
  auto newest_with_triggers = std::find_if(backups.begin(), backups.end(),
                                           [](const DatedBackup& b) { return b.content == BackupContent::Triggers; });
  // With keep 5 and eight backups, indexes 5, 6 and 7 are up for removal. If the newest one with
  // triggers is at 6, it stays and six files remain; if it is at 2, five remain.
  for (size_t i = keep; i < backups.size(); ++i) {
    if (backups.begin() + static_cast<ptrdiff_t>(i) == newest_with_triggers) continue;
    std::error_code remove_ec;
    std::filesystem::remove(backups[i].path, remove_ec);
  }
}

std::string database_start_failure_text(const Error& error, const std::optional<std::filesystem::path>& database_path,
                                        const std::optional<std::filesystem::path>& good_backup) {
  std::string text = "Brevora cannot start: its database could not be opened.\n\n";
  if (is_database_locked_error(error))
    text +=
        "Another program holds the database and did not release it in time. Close that program (or the "
        "other copy of Brevora) and start Brevora again.\n\n";
  text += "Reason: " + error.full_message() + "\n";
  text += "Database: " + (database_path ? to_utf8(database_path->wstring()) : std::string("(folder unknown)")) + "\n";
  if (good_backup) text += "Latest good backup: " + to_utf8(good_backup->filename().wstring()) + " (same folder)\n";
  return text;
}

void open_database_for_start() {
  const Result<DatabaseHandle>& opened = process_database();
  // Nothing below runs on a good start, so the slow search through the backups happens only when
  // the database failed to open.
  if (opened) return;
  auto path = get_database_path();
  std::optional<std::filesystem::path> database_path;
  std::optional<std::filesystem::path> backup;
  if (path) {
    database_path = *path;
    backup = newest_backup_with_triggers(path->parent_path());
  }
  // Written before the box appears, because the box waits for the user and the reason should be on
  // record by then.
  write_database_failure_line(opened.error());
  const std::string text = database_start_failure_text(opened.error(), database_path, backup);
  // Without a desktop (a console start, a service) the box returns at once.
  MessageBoxW(nullptr, to_wide(text).c_str(), L"Brevora", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  end_process_for_database(opened.error());
}

void copy_pending_backup() {
  std::optional<PendingCopy> copy;
  {
    std::lock_guard lock(notice_mutex);
    // Taking the request out under the mutex means it is carried out at most once, even if two
    // threads call this; a failed copy is not tried again.
    copy = std::exchange(pending_copy, std::nullopt);
  }
  if (!copy) return;
  {
    auto db = copy->database.lock();
    // The inner block ends the database lock before notice_mutex is taken again. A failed copy
    // leaves no pruning behind, so the older backups stay.
    if (!create_database_backup(*db, copy->path)) return;
  }
  std::lock_guard lock(notice_mutex);
  pending_rotation = copy->path.parent_path();
}

void rotate_pending_backups() {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(notice_mutex);
    folder = std::exchange(pending_rotation, std::nullopt);
  }
  if (folder) rotate_database_backups(*folder);
}

std::optional<std::string> take_backup_notice() {
  std::lock_guard lock(notice_mutex);
  return std::exchange(backup_notice, std::nullopt);
}

namespace {

void keep_dated_backups(Connection& db, const DatabaseHandle& database, const std::filesystem::path& database_path,
                        bool here) {
  const auto folder = database_path.parent_path();
  // A count that fails is not treated as zero: the function goes on to the ordinary copy.
  auto live = count_stored_triggers(db);
  if (live && *live == 0) {
    // A lost or emptied database must not push out the copies that still
    // hold the user's triggers, one start at a time.
    if (auto kept = newest_backup_with_triggers(folder)) {
      leave_backup_notice(*kept);
      return;
    }
  }
  if (!here) {
    std::lock_guard lock(notice_mutex);
    // A request not yet carried out is replaced by the newer one.
    pending_copy = PendingCopy{database, database_path};
    return;
  }
  // Pruning follows only a finished copy, so a run of failed copies cannot use up the older ones.
  if (create_database_backup(db, database_path)) rotate_database_backups(folder);
}

}  // namespace

}  // namespace brevora
