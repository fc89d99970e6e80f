/*
 * Runs the command-line switches: each name is matched to a handler whose Status becomes the
 * result of the process, except for the debug switch, which lets start-up continue. Handlers that
 * need a file ask for it first and pass the path to a separate function that does the work without
 * a dialog. Those functions collect every early failure in one Status, so that each outcome is
 * reported in one place. Database work is done under the connection's lock, and replacement texts
 * read for a backup or a restore are wiped from memory as soon as they have served.
 */
#include "switches.h"

#include <windows.h>

#include <array>
#include <string>
#include <utility>

#include "about_window.h"
#include "auth_link.h"
#include "console.h"
#include "database.h"
#include "file_dialog.h"
#include "logging.h"
#include "mappings.h"
#include "pin_windows.h"
#include "settings.h"
#include "startup_shortcut.h"
#include "text.h"
#include "triggers_editor.h"
#include "win32.h"
#include "wiring.h"

namespace brevora {

namespace {

// ---- Files -------------------------------------------------------------------

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Sharing allows other readers but no writers, so the size taken below stays true until the read
  // is done.
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error("Failed to open " + to_utf8(path.wstring()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return last_error("Failed to get the file size");
  // The limit is 67,108,864 bytes: a file of exactly that size is accepted, one byte more is
  // refused. It also keeps the size within the DWORD that ReadFile takes.
  if (size.QuadPart > 64 * 1024 * 1024) return Error("The file is larger than 64 MB");
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  // An empty file skips the read and gives an empty string. Fewer bytes than the measured size
  // count as a failure, so a caller never gets a partial text.
  if (!text.empty() &&
      (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) || read != text.size()))
    return last_error("Failed to read the file");
  return text;
}

// Writes straight to `path` (no temporary file beside it, which for a
// plain-text backup would be a second copy of the secrets); a failed write
// removes what was partly written.
Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // An existing file is emptied at this point, before anything is written. No sharing is allowed,
  // so nobody can open the file while it is half written.
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error("Failed to create " + to_utf8(path.wstring()));
  DWORD written = 0;
  // An empty text is a success and leaves an empty file. Otherwise the full length must have been
  // written.
  const bool ok =
      text.empty() || (WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == text.size());
  if (!ok) {
    // The order matters: the error is read first because closing and deleting can change the last
    // error, and the handle is closed next because a file opened without sharing cannot be deleted
    // while it is open.
    Error error = last_error("Failed to write " + to_utf8(path.wstring()));
    file.reset();
    DeleteFileW(path.c_str());
    return error;
  }
  return success();
}

std::string path_text(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

// ---- Switches without a file ----------------------------------------------------

void enable_debug_switch() {
  enable_debug_log();
  // Used in the message only: logging is switched on even when the folder cannot be found.
  std::string log_file = "(configuration folder unavailable)";
  if (auto dirs = get_project_dirs()) log_file = path_text(dirs->config_dir / L"debug.log");
  write_stderr_line("Debug file logging enabled. Log file: " + log_file);
}

Status benchmark_switch() {
  write_stdout_line("=== Trigger Lookup Performance Benchmark ===");
  write_stdout_line("Benchmark temporarily disabled during database migration");
  return success();
}

Status show_database_switch() {
  write_stdout_line("Debug commands are only available in debug builds");
  return success();
}

Status about_switch() {
  AboutApp app = new_about_app(read_last_sync);
  if (auto shown = show_about_window(app); !shown) {
    write_stderr_line("Failed to show about window: " + shown.error().full_message());
    return shown;
  }
  write_stdout_line("About window closed successfully");
  return success();
}

// The texts of the two switches that empty the trigger table.
struct ClearTexts {
  const char* before;
  // May be null, and then no line is printed between the two statements.
  const char* after_mappings;  // printed after the first statement
  const char* after_flag;      // printed after the second
  const char* after;
  const char* done;
  // Prints an empty line ahead of `after_flag`, when both statements have already run.
  bool blank_before_statements;
};

constexpr ClearTexts kClearDatabaseTexts{
    "Before clear:",
    nullptr,
    "Deleted all mappings and reset sample triggers flag in transaction",
    "After clear:",
    "Database cleared successfully. You can now re-add your triggers through the triggers editor.",
    true};
constexpr ClearTexts kTestEmptySaveTexts{"Before test:",
                                         "Cleared all mappings from database",
                                         "Cleared sample triggers flag - database will stay empty",
                                         "After test:",
                                         "Test completed - database should stay empty on next startup",
                                         false};

Status clear_triggers_switch(const ClearTexts& texts) {
  // Declared outside the inner block, so the connection stays locked until the transaction has
  // ended and the last lines are printed.
  auto db = get_database().lock();
  write_stdout_line(texts.before);
  {
    // Both deletions belong to one transaction, and commit is reached only if each succeeded. A
    // new step that must stand or fall with them goes before the commit.
    auto transaction = Transaction::begin(*db);
    if (!transaction) return std::move(transaction).error();
    if (auto deleted = db->execute("DELETE FROM mappings"); !deleted) return deleted;
    if (texts.after_mappings) write_stdout_line(texts.after_mappings);
    // Without this step the table would be empty while the stored flag still described its earlier
    // state.
    if (auto reset = delete_setting(*db, kSampleTriggersSetting); !reset) return reset;
    if (texts.blank_before_statements) write_stdout_line("");
    write_stdout_line(texts.after_flag);
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  write_stdout_line("");
  write_stdout_line(texts.after);
  write_stdout_line("");
  write_stdout_line(texts.done);
  return success();
}

Status reset_first_run_switch() {
  auto db = get_database().lock();
  if (auto deleted = delete_setting(*db, kFirstRunSetting); !deleted) {
    const std::string message = "Failed to reset first run flag: " + deleted.error().full_message();
    write_stderr_line(message);
    // The returned error carries the same text as the printed line, so the final error of the
    // process and the output agree.
    return Error(message);
  }
  write_stdout_line("First run notification flag reset. The notification will show on next launch.");
  write_stderr_line("SUCCESS: First run notification will be shown on next launch");
  return success();
}

// ---- Switches that ask for a file --------------------------------------------------

Status report_failure(const std::string& what, const Error& error) {
  // The whole message goes into a new Error that has no cause. describe_error therefore prints one
  // line for it, without a "Caused by:" part.
  const std::string message = what + error.full_message();
  write_stderr_line("ERROR: " + message);
  return Error(message);
}

void report_success(const std::string& message) {
  write_stdout_line(message);
  write_stderr_line("SUCCESS: " + message);
}

Result<Config> load_config_for_backup() {
  auto config = load_config();
  if (!config) {
    write_stderr_line("ERROR: Failed to load current config");
    // The original error is kept as the cause, so the reason still appears at the end of the run
    // although the line above is general.
    return Error("Failed to load current config", std::move(config).error());
  }
  return config;
}

Status backup_encrypted_switch() {
  // The loaded values are not used: this only makes sure the configuration can be read before the
  // user is asked for a file. The backup copies the database itself.
  if (auto loaded = load_config_for_backup(); !loaded) return std::move(loaded).error();
  auto target = show_save_file_dialog({"Save Encrypted Config Backup", "Database files", "db", "config_backup.db"});
  // Cancelling is not a failure: the process ends with success and nothing is written.
  if (!target) {
    write_stderr_line("Encrypted backup cancelled - no file selected");
    return success();
  }
  return backup_encrypted_to(*target);
}

Status backup_plaintext_switch() {
  // Unlike in the encrypted backup, the result is passed on: it supplies the version and the two
  // flags of the exported file.
  auto loaded = load_config_for_backup();
  if (!loaded) return std::move(loaded).error();
  auto target = show_save_file_dialog({"Save Plaintext Config Backup (\xE2\x9A\xA0\xEF\xB8\x8F exposes sensitive data)",
                                       "JSON files", "json", "config_backup.json"});
  if (!target) {
    write_stderr_line("Plaintext backup cancelled - no file selected");
    return success();
  }
  return backup_plaintext_to(*target, *loaded);
}

Status restore_config_switch() {
  auto source = show_open_file_dialog({"Restore Config from Backup", "JSON files", "json", ""});
  if (!source) {
    write_stderr_line("Restore cancelled - no file selected");
    return success();
  }
  return restore_config_from(*source);
}

// A copy made beside the target and then moved over it, so an existing file
// there, SQLite or not, is replaced whole and a failed copy leaves it alone.
Status copy_database_to(Connection& db, const std::filesystem::path& target) {
  // "config_backup.db" is first written as "config_backup.db.partial". Being in the same folder
  // keeps it on the same volume, where the final move is a rename and not a second copy.
  std::filesystem::path partial = target;
  partial += L".partial";
  // Removes what an interrupted run may have left. There is usually nothing to delete, so the
  // result is ignored.
  DeleteFileW(partial.c_str());
  if (auto copied = db.backup_to(partial); !copied) {
    DeleteFileW(partial.c_str());
    return copied;
  }
  // The target is touched only here, once the copy is complete. Write-through makes the call
  // return only after the move has reached the disk.
  if (!MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The error is built before the clean-up, because DeleteFileW can overwrite the last error.
    Error error = last_error("Failed to replace " + path_text(target));
    DeleteFileW(partial.c_str());
    return error;
  }
  return success();
}

Result<std::vector<Mapping>> decrypted_mappings(Connection& db) {
  auto rows = list_mappings(db);
  if (!rows) return std::move(rows).error();
  std::vector<Mapping> mappings;
  // Reserved in full so that the vector never grows while it holds decrypted texts. Short strings
  // live inside their objects, and moving them to a larger buffer could leave copies in freed
  // memory that no later wipe reaches.
  mappings.reserve(rows->size());
  for (const StoredMapping& row : *rows) {
    auto text = get_replacement_text(db, row);
    if (!text) {
      // One unreadable row fails the whole list, and the texts decrypted so far are wiped because
      // the caller never receives them.
      for (Mapping& done : mappings) secure_clear(done.replacement);
      return std::move(text).error().wrap("Failed to read the replacement of '" + row.trigger + "'");
    }
    mappings.push_back(Mapping{row.trigger, std::move(*text), row.is_sensitive});
  }
  return mappings;
}

}  // namespace

// ---- The work behind the file switches ------------------------------------------------

Status backup_encrypted_to(const std::filesystem::path& target) {
  // The lambda gives each early return the same way out: one prefix and one report below. It also
  // releases the database lock before anything is printed.
  Status copied = [&]() -> Status {
    auto database_path = get_database_path();
    if (!database_path) return std::move(database_path).error();
    auto db = get_database().lock();
    if (auto done = copy_database_to(*db, target); !done)
      return std::move(done).error().wrap("Failed to copy encrypted database");
    return success();
  }();
  if (!copied) return report_failure("Failed to backup encrypted config: ", copied.error());
  report_success("Encrypted config backed up successfully to: " + path_text(target));
  return success();
}

Status backup_plaintext_to(const std::filesystem::path& target, const Config& loaded) {
  Status written = [&]() -> Status {
    auto db = get_database().lock();
    // Replacement texts are read afresh from the database; those in `loaded` are not used.
    auto mappings = decrypted_mappings(*db);
    if (!mappings) return std::move(mappings).error();
    Config config{loaded.version, std::move(*mappings), loaded.enabled, loaded.show_popup};
    std::string json = write_config_json(config);
    // From here the texts exist only in `json`. They are wiped before the write, so its outcome
    // cannot skip this step.
    for (Mapping& mapping : config.mappings) secure_clear(mapping.replacement);
    Status saved = write_whole_file(target, json);
    // Wiped before `saved` is examined, so the failing path clears the text too.
    secure_clear(json);
    if (!saved) return std::move(saved).error().wrap("Failed to write export file");
    return success();
  }();
  if (!written) return report_failure("Failed to backup plaintext config: ", written.error());
  report_success("Plaintext config backed up successfully to: " + path_text(target));
  return success();
}

Status check_restore_mappings(const std::vector<Mapping>& mappings) {
  // Exactly the maximum is accepted. The check comes first because the duplicate search below
  // compares each entry with the others, and its cost grows with the square of the count.
  if (mappings.size() > kMaxRestoreMappings)
    return Error("Too many mappings: " + std::to_string(mappings.size()) +
                 " (max: " + std::to_string(kMaxRestoreMappings) + ")");
  for (size_t i = 0; i < mappings.size(); ++i) {
    const Mapping& mapping = mappings[i];
    const std::string index = std::to_string(i);
    // Limits and duplicates are checked entry by entry, so a duplicate of entry 0 is reported
    // before a limit broken by entry 1. The numbers in the messages count from 0.
    if (Status within = check_mapping_limits(mapping, kMaxReplacementChars); !within)
      return Error("Mapping " + index + ": " + within.error().message());
    for (size_t j = 0; j < mappings.size(); ++j) {
      // For triggers a, b, a the first pass (i = 0) stops at j = 2 and reports mappings 0 and 2.
      // The entry itself is skipped, as it would match its own trigger.
      if (j != i && mappings[j].trigger == mapping.trigger)
        return Error("Duplicate trigger '" + mapping.trigger + "' found in mappings " + index + " and " +
                     std::to_string(j));
    }
  }
  return success();
}

Status restore_config_from(const std::filesystem::path& source) {
  // Kept outside the lambda because the closing message needs the count after the parsed
  // configuration is gone.
  size_t mapping_count = 0;
  Status restored = [&]() -> Status {
    auto text = read_whole_file(source);
    if (!text) return std::move(text).error().wrap("Failed to read restore file");
    auto config = parse_config(*text);
    // The raw text is wiped before the parse result is tested, so a file that fails to parse is
    // cleared as well.
    secure_clear(*text);
    if (!config) return std::move(config).error().wrap("Failed to parse restore JSON");
    mapping_count = config->mappings.size();
    Status checked = check_restore_mappings(config->mappings);
    // The check needs the texts, and nothing after it does. They are wiped before its result is
    // tested, so later steps must not rely on the replacements in `config`.
    for (Mapping& mapping : config->mappings) secure_clear(mapping.replacement);
    if (!checked) return checked;
    // The three switches go in together or not at all.
    auto db = get_database().lock();
    // Begun only after the file has been read, parsed and checked, so a bad file never gets as far
    // as the database.
    auto transaction = Transaction::begin(*db);
    if (!transaction) return std::move(transaction).error();
    if (auto saved = save_config(*db, *config); !saved) return saved;
    // The commit's own status is the lambda's result, so a failed commit is reported as a failed
    // restore.
    return transaction->commit();
  }();
  if (!restored) return report_failure("Failed to restore config: ", restored.error());
  // Only the switches come back from the file; saying "loaded" of its
  // triggers would claim work that was not done.
  report_success("Config restored successfully from: " + path_text(source) + "\nChecked " +
                 std::to_string(mapping_count) +
                 " mappings; no trigger was restored (use Import Triggers... to add them)");
  return success();
}

// ---- Dispatch ------------------------------------------------------------------------

namespace {

using Handler = Status (*)();

// Both is_job_switch and dispatch_switch read this table, so a new switch needs one row here and
// the count raised in both types. A count larger than the rows would leave an entry with an empty
// name and a null handler. The two lambdas capture nothing, which lets them convert to plain
// function pointers.
const std::array<std::pair<std::string_view, Handler>, 14>& job_switches() {
  static const std::array<std::pair<std::string_view, Handler>, 14> kSwitches{{
      {"--benchmark", benchmark_switch},
      {"--pin-setup", run_pin_setup_switch},
      {"--pin-reset", run_pin_reset_switch},
      {"--triggers-editor", run_triggers_editor_switch},
      {"--backup-encrypted", backup_encrypted_switch},
      {"--backup-plaintext", backup_plaintext_switch},
      {"--clear-database", [] { return clear_triggers_switch(kClearDatabaseTexts); }},
      {"--test-empty-save", [] { return clear_triggers_switch(kTestEmptySaveTexts); }},
      {"--show-database", show_database_switch},
      {"--add-startup", run_add_startup_switch},
      {"--remove-startup", run_remove_startup_switch},
      {"--reset-first-run", reset_first_run_switch},
      {"--restore-config", restore_config_switch},
      {"--about", about_switch},
  }};
  return kSwitches;
}

}  // namespace

// Only exact names count. "--debug" is not among them, since it does no job of its own, so
// run_brevora does not return an error for it when the program is already running.
bool is_job_switch(std::string_view argument) {
  for (const auto& [name, handler] : job_switches())
    if (argument == name) return true;
  return false;
}

// An empty result means that start-up goes on; a Status means that the process ends with it.
std::optional<Status> dispatch_switch(std::string_view argument) {
  if (argument == "--debug") {
    enable_debug_switch();
    return std::nullopt;
  }
  for (const auto& [name, handler] : job_switches())
    if (argument == name) return handler();
  // An argument may be a link that is not ours, with tokens in its query.
  write_stderr_line("Unknown argument: " + link_without_query(argument));
  // An unknown argument still gives a value, so the process ends here with success instead of
  // opening the program.
  return success();
}

}  // namespace brevora
