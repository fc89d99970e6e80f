/*
 * Carries an update from the check to the started installer. A thread body creates a client, runs
 * the check and passes the outcome to the handler, which shows a toast or the dialog and, for a
 * forced update or rollback, may go on to download, verify and launch. What must survive between
 * checks sits in the settings table and is read or written under the database lock; the exit
 * callback is process-wide and has to be installed before the first check. Progress is reported to
 * the update service along the way, and a failed report does not stop the update.
 */
#include "mod.h"

#include <windows.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "clock.h"
#include "console.h"
#include "database.h"
#include "dialog.h"
#include "hardware_id.h"
#include "installed.h"
#include "menu_request.h"
#include "settings.h"
#include "status.h"
#include "text.h"
#include "toast_queue.h"
#include "verification.h"
#include "win32.h"

namespace brevora {

namespace {

using Kind = UpdateCheckResult::Kind;
using Stopwatch = std::chrono::steady_clock;

// Decimal digits with at most one leading "+"; no blanks, no sign "-".
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is dropped here. The digit test that follows
  // then refuses "++5", "+-5" and a lone "+".
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Overflow and trailing text both count as unreadable. For uint32_t, "4294967296" is out of
  // range and "24h" leaves the pointer short of the end, so neither yields a number.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Measured on the steady clock, so setting the system time during a download cannot make the
// duration negative, which the unsigned cast would turn into a huge number.
uint64_t elapsed_ms(Stopwatch::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Stopwatch::now() - since).count());
}

// Failing to get an id is not an error for the callers: the report simply goes out without one.
std::optional<std::string> current_hardware_id() {
  auto id = generate_hardware_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

// Gives the error code for a failed verification report. Kinds without a code of their own, such
// as Io, share the general one.
const char* failure_code(const UpdateError& error) {
  switch (error.kind) {
    case UpdateError::Kind::ChecksumMismatch:
      return "checksum_mismatch";
    case UpdateError::Kind::SignatureInvalid:
      return "signature_invalid";
    case UpdateError::Kind::CertificateMismatch:
      return "certificate_mismatch";
    default:
      return "verification_failed";
  }
}

// Characters that the command processor acts on even inside double quotes
// (variable expansion), and the quote itself.
bool command_processor_would_interpret(wchar_t c) { return c == L'"' || c == L'%' || c == L'!' || c < 0x20; }

Installed<std::function<void()>> g_exit_request;

// Calls the installed callback on the current thread; when none is set the request has no effect.
void request_exit() {
  if (auto request = g_exit_request.get()) request();
}

// Runs the whole installation on the calling thread and returns when it is over. `what` completes
// both failure texts, as in "Failed to install rollback: ...".
void install_after_dialog(const UpdateClient& client, const UpdateInfo& update, const char* what) {
  auto installed = install_update(client, update);
  if (installed) return;
  const std::string text = installed.error().message();
  write_stderr_line(std::string("[ERROR] [UPDATER] Failed to install ") + what + ": " + text);
  show_toast_level(std::string("Failed to install ") + what + ": " + text, ToastLevel::Error);
}

}  // namespace

// ---- Client and check --------------------------------------------------------

Result<UpdateClient> create_updater() { return make_update_client().into_result(); }

// The conversion keeps the display text of an UpdateError but not its kind, so callers from here
// on cannot branch on what went wrong.
Result<UpdateCheckResult> check_for_updates(UpdateClient& client) { return run_update_check(client).into_result(); }

Result<UpdateInfo> read_update_info(std::string_view json) { return read_update_info_json(json); }

std::optional<UpdateInfo> stored_update_offer() {
  // The text is copied out so that the lock is released before the JSON is parsed.
  std::optional<std::string> stored;
  {
    auto db = get_database().lock();
    // The outer test covers a failed read, the inner one a missing setting; both end as no offer.
    if (auto value = get_setting(*db, kAvailableUpdateSetting); value && *value) stored = **value;
  }
  if (!stored || stored->empty()) return std::nullopt;
  auto info = read_update_info(*stored);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// ---- Scheduling ----------------------------------------------------------------

uint32_t parse_update_check_hours(const std::optional<std::string>& value) {
  if (!value) return kDefaultUpdateCheckHours;
  return parse_decimal<uint32_t>(*value).value_or(kDefaultUpdateCheckHours);
}

// A failed read is treated like a missing setting and gives the default interval.
uint32_t stored_update_check_hours(Connection& db) {
  auto hours = get_setting(db, kNextUpdateCheckHoursSetting);
  return parse_update_check_hours(hours ? *hours : std::nullopt);
}

// Works in seconds. With an interval of 24 and a last check at 1000, a `now` of 87399 gives 86399
// / 3600 = 23 and is not due, while 87400 gives 24 and is due. An interval of 0 is due at once.
bool update_check_due_at(const std::optional<std::string>& last_check, const std::optional<std::string>& hours,
                         int64_t now) {
  const uint32_t interval_hours = parse_update_check_hours(hours);
  if (!last_check) return true;
  auto timestamp = parse_decimal<uint64_t>(*last_check);
  if (!timestamp) return true;
  uint64_t elapsed = 0;
  // Subtracting only when `now` is later keeps the unsigned difference from wrapping. A time stamp
  // in the future counts as zero elapsed time instead of an enormous one.
  if (now > 0 && static_cast<uint64_t>(now) > *timestamp) elapsed = static_cast<uint64_t>(now) - *timestamp;
  return elapsed / 3600 >= interval_hours;
}

bool is_update_check_due(const DatabaseHandle& database) {
  std::optional<std::string> last_check, hours;
  {
    // Both settings are read under one lock, so they belong together. A failed read leaves its
    // value empty, and an empty time stamp makes the check due.
    auto db = database.lock();
    if (auto value = get_setting(*db, kLastUpdateCheckSetting)) last_check = *value;
    if (auto value = get_setting(*db, kNextUpdateCheckHoursSetting)) hours = *value;
  }
  return update_check_due_at(last_check, hours, unix_now());
}

bool is_update_check_due() { return is_update_check_due(get_database()); }

void skip_update_version(const DatabaseHandle& database, const std::string& version) {
  // The lock is held from the read to the write; otherwise two skips at the same time could each
  // extend the old list and one version would be lost.
  auto db = database.lock();
  std::string list;
  if (auto stored = get_setting(*db, kSkippedVersionsSetting); stored && *stored) list = **stored;
  if (is_version_listed(list, version)) return;
  // The list is comma separated without a leading comma: skipping 1.2.0 and then 1.3.0 stores
  // "1.2.0,1.3.0".
  list += list.empty() ? version : "," + version;
  if (auto saved = set_setting(*db, kSkippedVersionsSetting, list); !saved)
    write_stderr_line("[WARN] [UPDATER] Failed to save skipped version: " + saved.error().full_message());
}

void skip_update_version(const std::string& version) { skip_update_version(get_database(), version); }

Status clear_update_record(Connection& db) {
  const struct {
    const char* key;
    const char* failure;
  } cleared[] = {
      {kAvailableUpdateSetting, "Failed to clear update info"},
      {kSkippedVersionsSetting, "Failed to clear skipped versions"},
      {kLastUpdateCheckSetting, "Failed to clear update check timestamp"},
  };
  // Nothing here undoes earlier writes: if the second key fails, the first has already been
  // changed and the third is untouched. The returned error names the step and keeps the database
  // error as its cause.
  for (const auto& step : cleared)
    if (Status done = set_setting(db, step.key, ""); !done) return Error(step.failure, std::move(done).error());
  return success();
}

void set_update_exit_request(std::function<void()> request) { g_exit_request.install(std::move(request)); }

// Acts on one check outcome and blocks its thread while a dialog or an installation runs. Only the
// two forced kinds install from here.
void handle_update_check_result(UpdateClient& client, const UpdateCheckResult& result) {
  const std::string message = result.message.value_or("");
  switch (result.kind) {
    case Kind::Blocked: {
      write_stderr_line("[WARN] [UPDATER] Current version is BLOCKED: " + message);
      const DialogAction action = run_update_dialog(result).action;
      // Proceed needs nothing further from this function. Every answer other than Proceed and
      // ExitProgram, including closing without a choice, falls through to the warning toast.
      if (action == DialogAction::Proceed) return;
      if (action == DialogAction::ExitProgram) {
        request_exit();
        return;
      }
      show_toast_str("Your version has a critical vulnerability. Please update immediately.", ToastLevel::Error);
      return;
    }
    case Kind::ForceRollback: {
      write_stderr_line("[WARN] [UPDATER] Force rollback required: " + message);
      if (run_update_dialog(result).action == DialogAction::Proceed && result.update)
        install_after_dialog(client, *result.update, "rollback");
      return;
    }
    case Kind::ForceUpdate: {
      write_stderr_line("[WARN] [UPDATER] Force update required: " + message);
      const UpdateDialogOutcome outcome = run_update_dialog(result);
      // The dialog may already have downloaded and started the installer;
      // starting it a second time would run two installers at once.
      if (outcome.action == DialogAction::Proceed && !outcome.installer_started && result.update)
        install_after_dialog(client, *result.update, "update");
      return;
    }
    // An ordinary update opens no dialog here; the toast points the user to the tray menu instead.
    case Kind::UpdateAvailable:
      if (result.update)
        show_toast_str("Brevora " + result.update->version +
                           " is available. Click 'Check for Updates' in the tray menu to install.",
                       ToastLevel::Info);
      return;
    case Kind::Maintenance:
    case Kind::NoUpdate:
      return;
  }
}

// Does not ask whether a check is due, so it checks each time it runs, whatever the stored
// interval says.
void startup_update_check_thread() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto client = create_updater();
  if (!client) {
    write_stderr_line("[WARN] [UPDATER] Failed to create updater: " + client.error().full_message());
    return;
  }
  auto result = update_check_blocking(*client);
  if (!result) {
    write_stderr_line("[WARN] [UPDATER] Update check failed: " + result.error().full_message());
    return;
  }
  handle_update_check_result(*client, *result);
  // Reached only after a successful check, and only once the handler has returned, so an open
  // dialog delays the rebuild.
  request_menu_rebuild();
}

// One pass, not a loop: it returns at once when no check is due, and its caller has to start it
// again later.
void periodic_update_check_thread() {
  auto client = create_updater();
  if (!client) {
    write_stderr_line("[WARN] [UPDATER] Failed to create updater: " + client.error().full_message());
    return;
  }
  if (!is_update_check_due()) return;
  auto result = update_check_blocking(*client);
  if (!result) {
    write_stderr_line("[WARN] [UPDATER] Periodic update check failed: " + result.error().full_message());
    return;
  }
  handle_update_check_result(*client, *result);
}

// ---- Download and verification -------------------------------------------------

UpdateResult<std::filesystem::path> download_and_verify_update(const UpdateClient& client, const UpdateInfo& update,
                                                               const ProgressCallback& progress,
                                                               std::function<bool()> cancelled) {
  // One report serves all steps and gathers fields as it goes: "downloaded" adds the download
  // time, "verified" the verification time as well. A field must therefore be set before the send
  // that should carry it.
  UpdateStatusReport report;
  report.hardware_id = current_hardware_id();
  report.to_version = update.version;
  report.platform = client.platform;
  report.channel = client.channel;

  auto send = [&](UpdateStatus status) {
    report.status = status;
    (void)report_update_status(client, report);
  };

  send(UpdateStatus::Started);
  // Each stopwatch starts after the preceding report was sent, so time spent talking to the
  // service is not counted.
  const auto download_start = Stopwatch::now();
  auto downloaded = download_installer(client.download, update.download_url, installer_file_name(update.version),
                                       progress, download_limits(update.file_size, std::move(cancelled)));
  if (!downloaded) {
    if (downloaded.error().kind == UpdateError::Kind::Cancelled)
      write_stderr_line("[UPDATER] Download cancelled by the user");
    else
      write_stderr_line("[ERROR] [UPDATER] Download failed: " + downloaded.error().display_text());
    return downloaded.error();
  }
  const std::filesystem::path path = *downloaded;
  report.download_duration_ms = elapsed_ms(download_start);
  send(UpdateStatus::Downloaded);

  const auto verify_start = Stopwatch::now();
  auto verified = verify_installer(path, update);
  // The only branch that returns a path, so a caller holding one knows that verification
  // succeeded.
  if (verified) {
    report.verification_duration_ms = elapsed_ms(verify_start);
    send(UpdateStatus::Verified);
    return path;
  }

  // The rejected installer is deleted before the failure is reported. If deletion fails, that is
  // only logged, and the caller still receives the verification error.
  const UpdateError& error = verified.error();
  if (!DeleteFileW(path.c_str()))
    write_stderr_line("[WARN] [UPDATER] Failed to remove temp file " + to_utf8(path.wstring()) + ": " +
                      windows_error_message(GetLastError()));
  report.error_code = failure_code(error);
  report.error_message = error.display_text();
  send(UpdateStatus::Failed);
  return error;
}

// ---- Installation ----------------------------------------------------------------

Result<std::wstring> installer_command_line(const std::filesystem::path& cmd, const std::filesystem::path& installer) {
  const std::wstring path = installer.wstring();
  if (path.empty()) return Error("The installer path is empty");
  // Quotes make spaces and "&" literal, but "%" still expands and a quote would end the quoting. A
  // path such as C:\Temp\100%.exe is therefore refused rather than escaped.
  for (wchar_t c : path)
    if (command_processor_would_interpret(c))
      return Error("The installer path holds a character the command processor would interpret");
  // `start` takes its first quoted argument as a window title. Without the empty pair of quotes it
  // would read the installer path as the title and not run it.
  return quote_command_line_argument(cmd.wstring()) + L" /c start \"\" \"" + path + L"\"";
}

UpdateResult<void> launch_installer(const UpdateClient& client, const std::filesystem::path& installer,
                                    const UpdateInfo& update) {
  // Fetched before the start, so that only the report remains to be done once the installer is
  // running.
  const std::optional<std::string> hardware_id = current_hardware_id();
  const std::string shown = to_utf8(installer.wstring());
  write_stderr_line("[UPDATER] Launching installer interactively: " + shown);
  // Serves purely as a check, its result being dropped: a path that is not valid Unicode stops the
  // launch before anything is started.
  if (!to_utf8_strict(installer.wstring()))
    return UpdateError::io("Installer path contains invalid UTF-8", std::errc::invalid_argument);

  // Building the full path from the system folder avoids a search that could find another cmd.exe.
  auto system = system_folder();
  if (!system) return UpdateError::io("Failed to find cmd.exe: " + system.error().full_message());
  const std::filesystem::path cmd = *system / L"cmd.exe";
  auto command_line = installer_command_line(cmd, installer);
  if (!command_line) return UpdateError::io(command_line.error().message(), std::errc::invalid_argument);

  // Not waited for: the installer outlives this program.
  if (auto started = start_program(cmd, std::move(*command_line)); !started)
    return UpdateError::io(started.error().full_message());

  // Sent as soon as the command processor has started. Whether the user completes the installation
  // is not known at this point.
  UpdateStatusReport report;
  report.hardware_id = hardware_id;
  report.to_version = update.version;
  report.platform = client.platform;
  report.channel = client.channel;
  report.status = UpdateStatus::Installed;
  (void)report_update_status(client, report);
  return {};
}

Status install_update(const UpdateClient& client, const UpdateInfo& update) {
  show_toast_level("Downloading Brevora " + update.version + "...", ToastLevel::Info);
  // No progress callback or cancel test is passed, so on this route the toasts are the user's only
  // feedback and the download cannot be cancelled.
  auto verified = block_on([&] { return download_and_verify_update(client, update); });
  if (!verified) return Error("Failed to download and verify update", verified.error().to_error());
  auto launched = block_on([&] { return launch_installer(client, *verified, update); });
  if (!launched) return Error("Failed to launch installer", launched.error().to_error());
  show_toast_str("The update installer is opening. It will close Brevora when you proceed with installation.",
                 ToastLevel::Info);
  return success();
}

// Takes its arguments by value and shares the client, so the task stays valid after the dialog
// that started it has gone.
void launch_installer_task(std::shared_ptr<UpdateClient> client, std::filesystem::path installer, UpdateInfo update) {
  auto launched = launch_installer(*client, installer, update);
  if (!launched) write_stderr_line("[ERROR] [UPDATER] Failed to launch installer: " + launched.error().display_text());
}

}  // namespace brevora
