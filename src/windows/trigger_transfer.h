// The tray's "Export Triggers" and "Import Triggers" commands.
//
// Each command is split into choosing (the native file dialog, the Import
// Triggers window) and working on what was chosen; `TransferServices` names
// everything a command reaches outside itself, so the work runs the same
// whether the path comes from the dialog or from a caller that already has
// one.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "database.h"
#include "file_dialog.h"
#include "import_dialog.h"
#include "result.h"
#include "toast_queue.h"

namespace brevora {

// ---- The commands ---------------------------------------------------------------

using PathChooser = std::function<std::optional<std::filesystem::path>(const FileDialogOptions&)>;

struct TransferServices {
  DatabaseHandle database;
  PathChooser choose_export_path;  // the native save dialog
  PathChooser choose_import_path;  // the native open dialog
  // Runs the Import Triggers window to its close.
  std::function<void(const std::shared_ptr<SharedImportDialogState>&)> run_import_window;
  // The configuration load an export makes before it asks for a path.
  std::function<Status()> load_config;
  std::function<void()> reload_triggers;
  std::function<void()> request_sync;
  std::function<void(std::string message, ToastLevel level)> toast;
  std::function<void()> rebuild_menu;
  // Runs `work` to its end on another thread while the calling one goes on
  // serving its windows, so the tray answers during a long file or database
  // stretch. Empty: the work runs on the calling thread. Every dialog,
  // toast and sync request stays on the calling thread; the work only
  // reads, writes and reloads.
  std::function<void(const std::function<void()>& work)> run_work;
};

// The program's own: native dialogs, the process-wide database, the typing
// engine, the background sync of window_cloud_links, desktop toasts, a
// request to rebuild the tray menu and the runtime's workers for the work.
TransferServices program_transfer_services();

// Both return false (the dispatcher goes on). Every outcome is told by a
// toast (and errors also on the standard error stream). A command holds
// its registration until its work has ended, so a second one meanwhile is
// refused. The calling thread's loop sees a quit message that came
// meanwhile only after the command returned: an import has committed or
// rolled back by then, and an export file is whole or gone.
bool run_export_command();
bool run_import_command();
bool run_export_command(const TransferServices& services);
bool run_import_command(const TransferServices& services);

// ---- Export ----------------------------------------------------------------------

// "brevora_triggers_2026-01-29_14-03-07.json" for that local time.
std::string export_file_name(const std::tm& local_time);
std::string export_file_name_now();
FileDialogOptions export_dialog_options(std::string proposed_name);
FileDialogOptions import_dialog_options();

// Every trigger, newest first, with sensitive replacements decrypted, as
// the pretty JSON list. Errors: the listing's, the first decryption's.
Result<std::string> export_triggers_json(Connection& db);
// Writes the export straight to `path` (created or replaced); no copy of it
// is made anywhere else, and a file left half-written by a failure is
// removed. Errors: as above, "Failed to write export file".
Status export_triggers_to_file(Connection& db, const std::filesystem::path& path);

// ---- Import ----------------------------------------------------------------------

// A Mapping list, or else a legacy Config's mappings. Error: "Failed to
// parse import JSON: expected array of mappings or config object".
Result<std::vector<Mapping>> parse_import_text(std::string_view text);
// Errors: "Failed to read import file" (also for text that is not UTF-8),
// the parse error above.
Result<std::vector<Mapping>> read_import_file(const std::filesystem::path& path);

// An entry of the file that can never work: over a limit of
// check_mapping_limits, or a trigger no key sequence can type
// (trigger_can_be_typed).
struct RefusedEntry {
  size_t position = 0;  // from 1, in file order
  std::string trigger;
  std::string reason;
};

struct ImportSelection {
  std::vector<Mapping> accepted;
  std::vector<RefusedEntry> refused;
};

// Splits the file's entries into those to import and those refused.
ImportSelection select_importable(std::vector<Mapping> mappings);
// The refused entries as the user reads them: "#2 'abc' (trigger too long:
// 101 chars (max: 100))", joined with "; "; a long trigger is shortened.
std::string describe_refused(const std::vector<RefusedEntry>& refused);

// Where a clear-all import stopped.
struct ImportFailure {
  bool while_clearing = false;  // the deletion failed, not an insertion
  Error error;
};

// Deletes every trigger and inserts `mappings` in file order as one
// transaction: when anything fails, the previous triggers are all still there.
std::optional<ImportFailure> replace_all_triggers(Connection& db, const std::vector<Mapping>& mappings);

// What an import into the existing triggers did, trigger by trigger.
struct MergeSummary {
  size_t inserted = 0;
  size_t replaced = 0;
  size_t skipped_existing = 0;
  size_t failed = 0;  // left out: could not be checked, removed or inserted
};

// Adds `mappings` in file order; an existing trigger is kept (skip) or
// replaced. A replacement deletes and inserts as one step, so a trigger
// whose new version cannot be stored keeps its old one. Failures leave
// that trigger out and go on.
MergeSummary merge_triggers(Connection& db, const std::vector<Mapping>& mappings, uint8_t duplicates);

}  // namespace brevora
