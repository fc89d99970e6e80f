// Triggers as exchanged in JSON files, the configuration record, and the two
// operations that move the switches between the database and memory.
//
// The JSON readers are strict and report their errors with the texts and
// positions ("... at line L column C") that users already know from earlier
// versions' messages; the writer produces the two-space pretty layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "result.h"

namespace brevora {

// One trigger in an export/import file; a sensitive replacement travels in clear.
struct Mapping {
  std::string trigger;
  std::string replacement;
  bool is_sensitive = false;

  bool operator==(const Mapping&) const = default;
};

inline constexpr uint32_t kConfigVersion = 2;

// The legacy configuration body, and the in-memory copy of the two switches.
struct Config {
  uint32_t version = kConfigVersion;
  std::vector<Mapping> mappings;
  bool enabled = true;
  bool show_popup = true;

  bool operator==(const Config&) const = default;
};

// ---- JSON bodies -----------------------------------------------------------

// A JSON array of Mapping records (objects, or arrays in key order).
Result<std::vector<Mapping>> parse_mapping_list(std::string_view json);
// A Config object (or array in key order); `mappings` is required.
Result<Config> parse_config(std::string_view json);
// "[]" for an empty list, otherwise the pretty layout; no final line break.
std::string write_mappings_json(const std::vector<Mapping>& mappings);
// The Config body in the same layout (keys version, mappings, enabled, show_popup).
std::string write_config_json(const Config& config);

// ---- Configuration ---------------------------------------------------------

// version 2, both switches on and three sample triggers.
Config default_config();

// config.json in the configuration directory (created when missing).
// Errors: "Failed to determine project directories", "Failed to create config directory".
Result<std::filesystem::path> get_config_path();

// Migrates a legacy config.json into the database, or reads the switches and
// triggers from it (and rotates the dated database backups). Uses the
// process-wide database; a migration that fails leaves config.json in place
// and the configuration is read from what the database holds.
struct ConfigLoad {
  // False: the triggers are not read from the database (`mappings` stays
  // empty; a migrated config.json still gives its own).
  bool triggers = true;
  // False: the dated backup is decided here (and the notice left), but the
  // copy is made only by copy_pending_backup and the older ones are checked
  // and pruned only by rotate_pending_backups: with a large table the copy
  // takes a while, and each check reads a whole copy.
  bool backups_here = true;
};
Result<Config> load_config(ConfigLoad load = {});
// The same against a given database and files, for callers that own them.
Result<Config> load_config(const DatabaseHandle& database, const std::filesystem::path& config_json,
                           const std::filesystem::path& database_path, ConfigLoad load = {});
// The copy a load_config without backups_here left, if any; it must come
// before anything writes to the database, so it is a copy as it was at start.
void copy_pending_backup();
// The pruning that copy left, if any; needs no database lock.
void rotate_pending_backups();

// Writes enabled, show_popup and version (not the triggers). Locks the
// process-wide database; the second form takes a connection already locked.
Status save_config(const Config& config);
Status save_config(Connection& db, const Config& config);

// ---- Dated backups ---------------------------------------------------------

inline constexpr size_t kDatabaseBackupsKept = 5;

// What a dated backup holds. A file that is empty, cannot be read, fails
// SQLite's integrity check or has no trigger table is no backup at all.
enum class BackupContent { Broken, NoTriggers, Triggers };
BackupContent inspect_database_backup(const std::filesystem::path& path);

// The newest backup beside `database_path` that holds triggers, if any.
std::optional<std::filesystem::path> newest_backup_with_triggers(const std::filesystem::path& folder);

// "config.backup.<YYYYmmdd_HHMMSS>.db" beside `database_path`, taken with
// SQLite's online backup so committed data still in the log is included.
// A copy that could not be finished is removed rather than left as a stub.
Result<std::filesystem::path> create_database_backup(Connection& db, const std::filesystem::path& database_path);
// Removes every "config.backup.*.db" of the folder that is no backup, then
// keeps the `keep` newest of the others, and never the newest one that holds
// triggers; errors ignored.
void rotate_database_backups(const std::filesystem::path& folder, size_t keep = kDatabaseBackupsKept);

// ---- A start that cannot open the database ------------------------------------

// What the user is told when the database cannot be opened at start: the
// reason with SQLite's own words, where config.db is and, when one exists,
// the backup to fall back on.
std::string database_start_failure_text(const Error& error, const std::optional<std::filesystem::path>& database_path,
                                        const std::optional<std::filesystem::path>& good_backup);

// The tray program's first use of the database. When it cannot be opened,
// the reason is also shown in a message box (a program started from the
// Start menu has no console), then the process ends with the fatal exit code.
void open_database_for_start();

// The notice for the user that the last start left, once: the live database
// held no triggers while a backup still does. Empty when there is none.
std::optional<std::string> take_backup_notice();

}  // namespace brevora
