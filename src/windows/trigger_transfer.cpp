/*
 * Carries out the tray's export and import of triggers as JSON files. A command first takes the
 * registration that keeps a second one out, then alternates between dialogs and toasts on the
 * calling thread and file or database stretches handed to `work`. Export lists the rows, decrypts
 * the sensitive ones and writes one JSON text; import reads and parses a file, sorts out entries
 * that cannot work, asks how to treat existing triggers, then replaces or merges. The database is
 * reached through its lock, taken anew for a stretch and held no longer than that. Buffers with
 * readable replacements are cleared once they have been used.
 */
#include "trigger_transfer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "cloud_links.h"
#include "console.h"
#include "hook.h"
#include "logging.h"
#include "mappings.h"
#include "menu_request.h"
#include "runtime.h"
#include "text.h"
#include "typeable_trigger.h"
#include "win32.h"
#include "window_registry.h"

namespace brevora {
namespace {

// Shown for either command, since export and import share one registration kind and so block each
// other as well as themselves.
constexpr const char* kBusyMessage = "Export or import is already in progress. Please close that dialog first.";

// Goes through the wide form because on Windows the narrow `path.string()` depends on the system
// code page and can fail on characters outside it.
std::string path_text(const std::filesystem::path& path) { return to_utf8(path.wstring()); }

// Services are optional hooks: calling an empty `std::function` throws `bad_function_call`, so an
// unset one is passed over here.
void call(const std::function<void()>& action) {
  if (action) action();
}

void tell(const TransferServices& services, std::string message, ToastLevel level) {
  if (services.toast) services.toast(std::move(message), level);
}

// The bodies passed in capture the caller's locals by reference and the caller reads the results
// straight afterwards, so `run_work` must not return before the body has ended.
void work(const TransferServices& services, const std::function<void()>& body) {
  if (services.run_work)
    services.run_work(body);
  else
    body();
}

// The steady clock does not follow changes to the system time, so a clock adjustment during a long
// import cannot distort the logged duration.
long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The command's ConfigOperationInProgress registration: on every way out it
// is given up and the menu is rebuilt, so the menu shows the items enabled
// again and a click made on the old menu meanwhile matches nothing.
class OperationRegistration {
 public:
  OperationRegistration(uint32_t id, const TransferServices& services) : id_(id), services_(services) {}
  // A copy would give up the same id a second time when it is destroyed.
  OperationRegistration(const OperationRegistration&) = delete;
  OperationRegistration& operator=(const OperationRegistration&) = delete;
  ~OperationRegistration() {
    // The order matters: the id goes first, so that a menu built by the following call no longer
    // finds the operation in progress.
    unregister_window(id_);
    call(services_.rebuild_menu);
  }

 private:
  uint32_t id_;
  // Held by reference and used in the destructor, so the services must outlive the command. The
  // overloads without arguments meet this: their temporary lives until the call has returned.
  const TransferServices& services_;
};

// An empty result means the registration was refused and the user has been told already; the
// caller just returns. With an id, the caller must hand it to an `OperationRegistration` at once,
// or an early return would leave both commands blocked.
std::optional<uint32_t> begin_operation(const TransferServices& services) {
  std::optional<uint32_t> id = register_window(WindowKind::ConfigOperationInProgress);
  if (!id) tell(services, kBusyMessage, ToastLevel::Info);
  return id;
}

void wipe(std::vector<Mapping>& mappings) {
  // The texts are overwritten before the vector lets go of them, because `clear()` alone would
  // leave their bytes in freed memory. Triggers are not treated as secret.
  for (Mapping& mapping : mappings) secure_clear(mapping.replacement);
  mappings.clear();
}

// ---- Files ---------------------------------------------------------------------

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Sharing for reading alone means that opening fails while another program has the file open for
  // writing, and that none can start writing while it is read here.
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error("Failed to open the file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return last_error("Failed to get the file size");
  // The cap of 2147483647 bytes keeps the remaining size within a `DWORD` in the loop below, so
  // the cast there cannot cut it off.
  if (size.QuadPart > 0x7FFFFFFF) return Error("The file is too large");
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  // `ReadFile` may deliver less than was asked for, so reading goes on from `done`. Zero bytes
  // mean the end came sooner than the size promised, and the buffer is then cut to what arrived.
  while (done < bytes.size()) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(bytes.size() - done);
    if (!ReadFile(file.get(), bytes.data() + done, want, &got, nullptr)) return last_error("Failed to read the file");
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return bytes;
}

// Writes `bytes` to `path` itself, creating or truncating it.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_error("Failed to create the file");
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    // Writes go out in pieces of at most 1048576 bytes. With 2500000 bytes and full writes that
    // makes 1048576, 1048576 and 402848.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(file.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
      // The error is taken before the handle is closed, since closing and deleting may change the
      // thread's last error. The handle must be closed before the deletion: it was opened without
      // sharing, and Windows would refuse to delete the file while it is open.
      Error failed = last_error("Failed to write the file");
      file.reset();
      // What got written may hold decrypted replacements; a torn export is
      // of no use to anybody, so it goes.
      DeleteFileW(path.c_str());
      return failed;
    }
    done += wrote;
  }
  return success();
}

// ---- Export --------------------------------------------------------------------

// False also when the triggers cannot be listed.
bool any_sensitive(const TransferServices& services) {
  auto db = services.database.lock();
  auto rows = list_mappings(*db);
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [](const StoredMapping& row) { return row.is_sensitive; });
}

// The user and the error stream get the short message, the debug log the full one. Must run on the
// calling thread, as it raises a toast.
void report_export(const TransferServices& services, const Status& exported, const std::filesystem::path& path) {
  if (!exported) {
    const std::string& reason = exported.error().message();
    write_stderr_line("Failed to export triggers: " + reason);
    log_debug("Export failed: " + exported.error().full_message());
    tell(services, "Failed to export triggers: " + reason, ToastLevel::Error);
    return;
  }
  tell(services, "Triggers exported to: " + path_text(path), ToastLevel::Info);
}

// ---- Import --------------------------------------------------------------------

size_t count_existing(const TransferServices& services) {
  auto db = services.database.lock();
  auto rows = list_mappings(*db);
  // A failed listing counts as 0 and does not stop the import; the number is just information for
  // the window.
  return rows ? rows->size() : 0;
}

// Runs the window and gives back what was chosen there.
ImportDialogState ask_how_to_import(const TransferServices& services, size_t to_import, size_t existing) {
  std::shared_ptr<SharedImportDialogState> shared = make_import_dialog_state(to_import, existing);
  // This entry stands beside the command's own registration and covers just the time the window is
  // open.
  const uint32_t entry = insert_window_entry(WindowKind::ImportDialog);
  if (services.run_import_window) services.run_import_window(shared);
  unregister_window(entry);
  // The state is shared with the window, so it is copied out under its mutex. Without a window
  // service the copy is simply the state as it was created.
  std::lock_guard lock(shared->mutex);
  return shared->state;
}

// The steps that change the table, under the database lock; the failure of
// a clear-all import, which changed nothing.
std::optional<ImportFailure> apply_import(const TransferServices& services, const std::vector<Mapping>& mappings,
                                          const ImportDialogState& choice) {
  // The lock lasts until this function returns, so the reload that `run_import_command` makes next
  // starts after it has been given up.
  auto db = services.database.lock();
  if (choice.result == kImportClearAll) return replace_all_triggers(*db, mappings);
  MergeSummary summary = merge_triggers(*db, mappings, choice.confirmed_duplicates);
  log_debug("Import into existing triggers: " + std::to_string(summary.inserted) + " added, " +
            std::to_string(summary.replaced) + " replaced, " + std::to_string(summary.skipped_existing) + " kept, " +
            std::to_string(summary.failed) + " left out");
  return std::nullopt;
}

void report_import_failure(const TransferServices& services, const ImportFailure& failure) {
  const std::string& reason = failure.error.message();
  log_debug("Import failed: " + failure.error.full_message());
  // The two wordings tell the user which half of a clear-all import stopped: removing the old
  // triggers or storing the new ones.
  if (failure.while_clearing) {
    write_stderr_line("Failed to clear mappings: " + reason);
    tell(services, "Failed to clear existing triggers: " + reason, ToastLevel::Error);
  } else {
    write_stderr_line("Failed to import mappings: " + reason);
    tell(services, "Failed to import triggers: " + reason, ToastLevel::Error);
  }
}

// Decides by the first character that is not blank: "  [1" counts as a list, "{" does not, and
// neither does text that is empty or all blanks.
bool looks_like_list(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '[';
}

}  // namespace

// ---- Services --------------------------------------------------------------------

TransferServices program_transfer_services() {
  TransferServices services;
  services.database = get_database();
  services.choose_export_path = show_save_file_dialog;
  services.choose_import_path = show_open_file_dialog;
  services.run_import_window = [](const std::shared_ptr<SharedImportDialogState>& shared) {
    // A window that cannot open leaves the answer at "still open", which
    // imports nothing.
    if (auto ran = run_import_dialog(shared); !ran) log_debug(ran.error().full_message());
  };
  // The export needs to know just whether the configuration loads, so the loaded value is dropped
  // and success or the error is passed on.
  services.load_config = []() -> Status {
    auto loaded = load_config();
    if (!loaded) return std::move(loaded).error();
    return success();
  };
  services.reload_triggers = [] { reload_triggers(); };
  services.request_sync = window_cloud_links().request_sync;
  services.toast = show_toast_level;
  services.rebuild_menu = request_menu_rebuild;
  services.run_work = [](const std::function<void()>& body) {
    // Must be alive while `block_on` waits, so it is declared first and goes out of scope after
    // the work has ended.
    ServeMessagesWhileWaiting serving;
    block_on([&] { body(); });
  };
  return services;
}

bool run_export_command() { return run_export_command(program_transfer_services()); }
bool run_import_command() { return run_import_command(program_transfer_services()); }

// ---- Export ----------------------------------------------------------------------

std::string export_file_name(const std::tm& local_time) {
  // The stamp takes 19 characters and a terminator, so 32 bytes are enough. Hyphens separate the
  // time because Windows does not allow colons in file names.
  char stamp[32] = {};
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local_time);
  return std::string("brevora_triggers_") + stamp + ".json";
}

std::string export_file_name_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return export_file_name(local);
}

FileDialogOptions export_dialog_options(std::string proposed_name) {
  return FileDialogOptions{"Export Triggers", "JSON files", "json", std::move(proposed_name)};
}

FileDialogOptions import_dialog_options() { return FileDialogOptions{"Import Triggers", "JSON files", "json", ""}; }

// Builds readable copies of the rows, turns them into JSON and clears the copies, also when a
// decryption fails midway. The returned text still holds the sensitive replacements, so the caller
// has to clear it, as `export_triggers_to_file` does.
Result<std::string> export_triggers_json(Connection& db) {
  auto rows = list_mappings(db);
  if (!rows) return std::move(rows).error();
  std::vector<Mapping> mappings;
  mappings.reserve(rows->size());
  for (const StoredMapping& row : *rows) {
    // Starts with an empty replacement; a row that is not sensitive and has no plaintext is
    // exported that way.
    Mapping mapping{row.trigger, "", row.is_sensitive};
    if (row.is_sensitive) {
      // One row that cannot be decrypted ends the whole export, so the file is not created with
      // entries silently absent.
      auto opened = get_replacement_text(db, row);
      if (!opened) {
        wipe(mappings);
        return std::move(opened).error();
      }
      mapping.replacement = std::move(*opened);
    } else if (row.plaintext) {
      mapping.replacement = *row.plaintext;
    }
    mappings.push_back(std::move(mapping));
  }
  std::string json = write_mappings_json(mappings);
  wipe(mappings);
  return json;
}

Status export_triggers_to_file(Connection& db, const std::filesystem::path& path) {
  auto json = export_triggers_json(db);
  if (!json) return std::move(json).error();
  Status written = write_whole_file(path, *json);
  // Cleared before the outcome is looked at, so a failed write leaves by the same path as a good
  // one.
  secure_clear(*json);
  if (!written) return std::move(written).error().wrap("Failed to write export file");
  return success();
}

// Runs in three stretches: check the rows and configuration on the worker, warn and ask for a path
// on the calling thread, then write on the worker. An early return needs no cleanup of its own,
// because `registration` gives up the id and rebuilds the menu.
bool run_export_command(const TransferServices& services) {
  std::optional<uint32_t> id = begin_operation(services);
  if (!id) return false;
  OperationRegistration registration(*id, services);

  bool sensitive = false;
  Status loaded = success();
  work(services, [&] {
    sensitive = any_sensitive(services);
    if (services.load_config) loaded = services.load_config();
  });
  // The plaintext warning comes before the dialog, so the user can still cancel.
  if (sensitive)
    tell(services, "Sensitive triggers will be exported in plaintext. Keep the exported file secure.",
         ToastLevel::Info);
  if (!loaded) {
    log_debug("Export: " + loaded.error().full_message());
    tell(services, "Failed to load current config", ToastLevel::Error);
    return false;
  }
  std::optional<std::filesystem::path> path =
      services.choose_export_path ? services.choose_export_path(export_dialog_options(export_file_name_now()))
                                  : std::nullopt;
  // Cancelling the dialog ends the command without a toast; nothing has been written by then.
  if (!path) return false;
  Status exported = success();
  work(services, [&] {
    const auto start = std::chrono::steady_clock::now();
    log_debug("Export: writing " + path_text(*path));
    // Held through both the listing and the writing of the file, so other users of the database
    // wait until the export has ended.
    auto db = services.database.lock();
    exported = export_triggers_to_file(*db, *path);
    log_debug("Export: ended after " + std::to_string(ms_since(start)) + " ms");
  });
  report_export(services, exported, *path);
  return false;
}

// ---- Import ----------------------------------------------------------------------

Result<std::vector<Mapping>> parse_import_text(std::string_view text) {
  // The list form is tried first and the config form only after it fails. If both fail, the text
  // "[1, oops" yields the list reader's complaint as the cause and "{oops" the config reader's.
  auto list = parse_mapping_list(text);
  if (list) return list;
  auto config = parse_config(text);
  if (config) return std::move(config->mappings);
  // The reader's own complaint about the form the text seems to be in.
  Error cause = looks_like_list(text) ? std::move(list).error() : std::move(config).error();
  return Error("Failed to parse import JSON: expected array of mappings or config object", std::move(cause));
}

Result<std::vector<Mapping>> read_import_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::move(bytes).error().wrap("Failed to read import file");
  // Checked before parsing, and given the same outer message as an unreadable file, with the
  // decoding trouble as its cause.
  if (!is_valid_utf8(*bytes)) return Error("Failed to read import file", Error("Failed to decode the file as UTF-8"));
  auto parsed = parse_import_text(*bytes);
  // The raw text contains the replacements in readable form, so it is cleared whether or not
  // parsing succeeded.
  secure_clear(*bytes);
  return parsed;
}

// Nothing is final until the commit: an early return destroys `transaction`, which rolls back the
// deletion and the insertions so far. The flag in the result is true for a failed begin or delete,
// false for a failed insertion or commit.
std::optional<ImportFailure> replace_all_triggers(Connection& db, const std::vector<Mapping>& mappings) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return ImportFailure{true, std::move(transaction).error().wrap("Failed to delete all mappings")};
  if (auto deleted = db.execute("DELETE FROM mappings"); !deleted)
    return ImportFailure{true, std::move(deleted).error().wrap("Failed to delete all mappings")};
  if (auto imported = import_mapping(db, mappings); !imported) return ImportFailure{false, std::move(imported).error()};
  if (auto committed = transaction->commit(); !committed) return ImportFailure{false, std::move(committed).error()};
  return std::nullopt;
}

// Handles entries one after another, so a trigger that occurs twice in the file meets its own
// first copy. With "a" stored and the file holding a, b, b, replacing gives 1 inserted and 2
// replaced; skipping gives 1 inserted and 2 skipped.
MergeSummary merge_triggers(Connection& db, const std::vector<Mapping>& mappings, uint8_t duplicates) {
  MergeSummary summary;
  auto leave_out = [&](const Mapping& mapping, const Error& error) {
    ++summary.failed;
    log_debug("Import: trigger '" + mapping.trigger + "' left out: " + error.full_message());
  };
  // One transaction around the whole file: each trigger's savepoint inside
  // it still undoes only that trigger, but the file reaches the disk once
  // instead of once a trigger. Without it every savepoint commits alone.
  auto whole = Transaction::begin(db);
  // Failing to open the outer transaction does not stop the import; the savepoints below then
  // commit by themselves.
  if (!whole) log_debug("Import: storing trigger by trigger: " + whole.error().full_message());
  for (const Mapping& mapping : mappings) {
    auto exists = mapping_exists(db, mapping.trigger);
    if (!exists) {
      leave_out(mapping, exists.error());
      continue;
    }
    if (*exists && duplicates == kDuplicatesSkip) {
      ++summary.skipped_existing;
      continue;
    }
    // From here on, leaving the loop body without `release()` rolls back this entry's deletion and
    // insertion together, so a new step for an entry belongs between the two.
    auto step = Savepoint::begin(db);
    if (!step) {
      leave_out(mapping, step.error());
      continue;
    }
    if (*exists) {
      auto removed = db.prepare("DELETE FROM mappings WHERE trigger = ?");
      Status done = removed ? removed->bind_text(1, mapping.trigger) : Status(std::move(removed).error());
      if (done) done = removed->run();
      if (!done) {
        leave_out(mapping, std::move(done).error().wrap("Failed to delete mapping by trigger"));
        continue;  // the savepoint rolls back
      }
    }
    // Passed as a list of one, so that a failure concerns this trigger alone.
    if (auto imported = import_mapping(db, {mapping}); !imported) {
      leave_out(mapping, imported.error());
      continue;  // a replaced trigger gets its old row back
    }
    if (auto kept = step->release(); !kept) {
      leave_out(mapping, kept.error());
      continue;
    }
    // `exists` was read before the deletion above, so it still tells a replacement from a new
    // trigger.
    ++(*exists ? summary.replaced : summary.inserted);
  }
  if (whole) {
    if (auto committed = whole->commit(); !committed) {
      log_debug("Import: nothing stored: " + committed.error().full_message());
      // A failed commit undoes the entries counted as stored, so they move to the failures: 3
      // inserted, 2 replaced and 1 failed become 0, 0 and 6. Skipped ones stay as counted.
      summary.failed += summary.inserted + summary.replaced;
      summary.inserted = summary.replaced = 0;
    }
  }
  return summary;
}

// The limits are checked before the trigger's keys, so an entry that breaks both rules is refused
// for its limit. A refused entry keeps its position and trigger for the message, while its
// replacement is cleared here.
ImportSelection select_importable(std::vector<Mapping> mappings) {
  ImportSelection selection;
  for (size_t i = 0; i < mappings.size(); ++i) {
    Mapping& mapping = mappings[i];
    if (Status within = check_mapping_limits(mapping); !within) {
      selection.refused.push_back({i + 1, mapping.trigger, within.error().message()});
      secure_clear(mapping.replacement);
      continue;
    }
    if (!trigger_can_be_typed(mapping.trigger)) {
      selection.refused.push_back({i + 1, mapping.trigger, "trigger can never be typed: '" + mapping.trigger + "'"});
      secure_clear(mapping.replacement);
      continue;
    }
    selection.accepted.push_back(std::move(mapping));
  }
  return selection;
}

std::string describe_refused(const std::vector<RefusedEntry>& refused) {
  constexpr size_t kShownTriggerChars = 20;
  std::string text;
  for (const RefusedEntry& entry : refused) {
    if (!text.empty()) text += "; ";
    text += "#" + std::to_string(entry.position);
    // Without a trigger to quote, the entry reads "#3 (reason)".
    if (!entry.trigger.empty()) {
      std::string shown = entry.trigger;
      // Counts characters, not bytes: a trigger of 20 is shown whole, one of 21 becomes its first
      // 20 and an ellipsis.
      if (utf8_character_count(shown) > kShownTriggerChars) {
        size_t cut = 0;
        // Each turn steps over one lead byte and then its continuation bytes, those of the form
        // 10xxxxxx, so the cut cannot split a character. For "é", bytes C3 A9, the step passes C3
        // and the inner loop A9.
        for (size_t chars = 0; cut < shown.size() && chars < kShownTriggerChars; ++chars) {
          ++cut;
          while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
        }
        shown = shown.substr(0, cut) + "\u2026";
      }
      text += " '" + shown + "'";
    }
    text += " (" + entry.reason + ")";
  }
  return text;
}

bool run_import_command(const TransferServices& services) {
  std::optional<uint32_t> id = begin_operation(services);
  if (!id) return false;
  OperationRegistration registration(*id, services);

  std::optional<std::filesystem::path> path =
      services.choose_import_path ? services.choose_import_path(import_dialog_options()) : std::nullopt;
  if (!path) return false;
  // The reading, the checks and the count of what is there already.
  std::optional<Result<std::vector<Mapping>>> file;
  bool no_triggers = false;
  ImportSelection selection;
  size_t existing = 0;
  work(services, [&] {
    file.emplace(read_import_file(*path));
    if (!*file) return;
    // Noted before the entries are moved out of `file` below, after which its vector no longer
    // tells whether the file had any.
    no_triggers = (*file)->empty();
    if (no_triggers) return;
    selection = select_importable(std::move(**file));
    // The count is for the import window, so the database is left alone when no entry is left to
    // offer.
    if (!selection.accepted.empty()) existing = count_existing(services);
  });
  if (const Result<std::vector<Mapping>>& read = *file; !read) {
    const std::string& reason = read.error().message();
    write_stderr_line("Failed to import triggers: " + reason);
    log_debug("Import: " + read.error().full_message());
    tell(services, "Failed to read triggers file: " + reason, ToastLevel::Error);
    return false;
  }
  if (no_triggers) {
    tell(services, "No triggers found in file", ToastLevel::Error);
    return false;
  }
  std::vector<Mapping> mappings = std::move(selection.accepted);
  // Built before the check for an empty selection, so the toast can explain why nothing was
  // imported; it is added to the closing message too.
  std::string refused;
  if (!selection.refused.empty()) {
    const size_t n = selection.refused.size();
    refused = "Left out " + std::to_string(n) + (n == 1 ? " entry" : " entries") +
              " that can never work: " + describe_refused(selection.refused);
    write_stderr_line("Import: " + refused);
  }
  if (mappings.empty()) {
    tell(services, "No triggers imported from: " + path_text(*path) + ". " + refused, ToastLevel::Error);
    return false;
  }

  const ImportDialogState choice = ask_how_to_import(services, mappings.size(), existing);
  // Anything but the two import answers, such as a window closed without a choice, ends here with
  // the table untouched.
  if (choice.result != kImportClearAll && choice.result != kImportIntoExisting) {
    wipe(mappings);
    return false;
  }
  // Taken now because `wipe` empties the vector before the number is used in the last message.
  const size_t count = mappings.size();
  std::optional<ImportFailure> failure;
  work(services, [&] {
    const auto start = std::chrono::steady_clock::now();
    log_debug("Import: storing " + std::to_string(count) + " trigger(s)");
    failure = apply_import(services, mappings, choice);
    // The database has its copies by now or has refused them, so the readable replacements go
    // before the possibly long reload.
    wipe(mappings);
    // The typing engine's index is rebuilt here too: with many triggers
    // that takes as long as the storing.
    if (!failure) call(services.reload_triggers);
    log_debug("Import: ended after " + std::to_string(ms_since(start)) + " ms");
  });
  if (failure) {
    report_import_failure(services, *failure);
    return false;
  }
  // Reached just after a successful store, and outside the work because sync requests belong on
  // the calling thread.
  call(services.request_sync);
  std::string message = "Imported " + std::to_string(count) + " trigger(s) from: " + path_text(*path);
  if (!refused.empty()) message += ". " + refused;
  tell(services, std::move(message), ToastLevel::Info);
  return false;
}

}  // namespace brevora
