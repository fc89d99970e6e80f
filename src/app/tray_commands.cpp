// Sections: taking one click; switches of the typing engine; windows of our
// own; updates; the PIN; child processes; the table.
//
// A click on an item of a replaced menu matches no current item and is
// dropped. Windows run inside their command, so the main loop (and the next
// click) waits until they close; the registrations a command makes are
// released on every path, or the menu would stay greyed.
#include "tray_commands.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "about_window.h"
#include "account_commands.h"
#include "app_version.h"
#include "auth_dialog.h"
#include "cloud_sync.h"
#include "config.h"
#include "conflict_queue.h"
#include "conflict_resolution_dialog.h"
#include "console.h"
#include "database.h"
#include "hook.h"
#include "main_loop.h"
#include "mappings.h"
#include "mod.h"
#include "pin_service.h"
#include "pin_windows.h"
#include "settings.h"
#include "startup_shortcut.h"
#include "text.h"
#include "toast_queue.h"
#include "trigger_transfer.h"
#include "triggers_editor.h"
#include "win32.h"
#include "window_registry.h"
#include "wiring.h"

namespace brevora {

// ---- Taking one click --------------------------------------------------------

bool dispatch_tray_event(TrayState& tray, const TrayCommandTable& commands) {
  // Each call takes at most one id off the queue. A dropped click returns false just as an empty
  // queue does, so false does not tell the caller that nothing is left.
  auto id = tray.menu_events->try_receive();
  if (!id) return false;
  auto item = tray.item_for_id(*id);
  if (!item) return false;
  // The enum value is the index: Enabled is 0 and Exit is 20, the last of the 21 slots. The
  // reference points into the command table and not into tray, so it stays valid when the command
  // rebuilds the menu and tray's items change.
  const TrayCommand& command = commands[static_cast<size_t>(*item)];
  // An empty std::function tests false here; calling it would throw std::bad_function_call. The
  // program's own table leaves the AccountMenu slot empty.
  if (!command) return false;
  return command(tray);
}

bool handle_tray_event(TrayState& tray) { return dispatch_tray_event(tray, tray_commands()); }

namespace {

void info_toast(std::string message) { show_toast(std::move(message), false); }
void error_toast(std::string message) { show_toast(std::move(message), true); }

// ---- Switches of the typing engine -----------------------------------------------

bool run_enabled_command(TrayState& tray) {
  // The check mark is set from the state the switch returns instead of being flipped itself, so it
  // comes out right even if the old mark was out of date.
  const bool enabled = toggle_enabled();
  tray.set_checked(TrayItem::Enabled, enabled);
  request_background_sync();
  return false;
}

bool run_show_popup_command(TrayState& tray) {
  // The result carries two separate facts: whether the setting was saved, and the value in force
  // after the call. A failed save need not mean a flip, so the toast and the check mark both read
  // `now` instead of assuming one.
  const auto change = get_hook_state().toggle_show_popup();
  if (!change.saved) {
    // Flipped only in memory, it would come back on the next start.
    write_stderr_line("Warning: Failed to save config after toggling show popup state: " +
                      change.saved.error().full_message());
    error_toast("Show Pop-Up was not saved (" + change.saved.error().full_message() + "); it stays " +
                (change.now ? "on." : "off."));
  }
  tray.set_checked(TrayItem::ShowPopup, change.now);
  request_background_sync();
  return false;
}

// ---- Windows of our own -------------------------------------------------------------

// Registers `kind` for the command's run, or shows `refusal` when a window
// of that kind is already open.
std::optional<uint32_t> register_or_refuse(TrayState& tray, WindowKind kind, const char* refusal) {
  // This test only answers the common case early; register_window below has the last word and can
  // still refuse. A returned id belongs to the caller, which must pass it to unregister_window.
  // After an empty result there is nothing to release.
  if (is_window_open(kind)) {
    info_toast(refusal);
    return std::nullopt;
  }
  auto registration = register_window(kind);
  if (!registration) {
    info_toast(refusal);
    // The open-window test passed but the registration did not, so the menu on show may be behind
    // the registry; build it again.
    rebuild_tray_menu(tray);
  }
  return registration;
}

bool run_define_triggers_command(TrayState& tray) {
  constexpr const char* kRefusal = "The Triggers Editor is already open. Please close it first.";
  auto registration = register_or_refuse(tray, WindowKind::TriggersEditor, kRefusal);
  if (!registration) return false;
  // Built after the registration and before the window runs, so that the menu counts the editor as
  // open for as long as it is shown.
  rebuild_tray_menu(tray);
  auto app = load_triggers_editor(get_database());
  if (!app) {
    write_stderr_line("Failed to create triggers editor: " + app.error().full_message());
    // The registration has to go before the rebuild below, which reads the window registry and
    // would otherwise still count the editor as open.
    unregister_window(*registration);
    error_toast("Failed to open triggers editor: " + app.error().message());
    rebuild_tray_menu(tray);
    return false;
  }
  Status ran = run_triggers_editor(*app);
  // Released before the outcome is looked at, so a failed run and a normal close share one path,
  // and the rebuild at the end finds the editor closed in both cases.
  unregister_window(*registration);
  if (!ran) {
    write_stderr_line("Failed to show triggers editor: " + ran.error().full_message());
    error_toast("Failed to open triggers editor: " + ran.error().message());
  }
  rebuild_tray_menu(tray);
  return false;
}

bool run_resolve_conflicts_command(TrayState& tray) {
  std::vector<SyncConflict> conflicts = take_conflicts();
  // With no conflicts left, the click came from a menu that was behind the queue. No window opens;
  // the rebuild reads the pending count again.
  if (conflicts.empty()) {
    rebuild_tray_menu(tray);
    return false;
  }
  auto registration = register_window(WindowKind::ConflictResolution);
  if (!registration) {
    info_toast("The Conflict Resolution window is already open. Please close it first.");
    rebuild_tray_menu(tray);
    return false;
  }
  rebuild_tray_menu(tray);
  Status ran = run_conflict_resolution_window(std::move(conflicts));
  unregister_window(*registration);
  // Both steps come before the failure is reported: MessageBoxW returns only when the user has
  // dismissed it, and until then the menu would go on counting the window as open.
  rebuild_tray_menu(tray);
  if (!ran) {
    write_stderr_line("Failed to show conflict resolution dialog: Failed to run conflict resolution dialog: " +
                      ran.error().full_message());
    MessageBoxW(nullptr, L"Failed to open conflict resolution dialog. Please try again.", L"Error",
                MB_OK | MB_ICONEXCLAMATION);
  }
  return false;
}

bool run_about_command(TrayState& tray) {
  constexpr const char* kRefusal = "The About window is already open. Please close it first.";
  auto registration = register_or_refuse(tray, WindowKind::About, kRefusal);
  if (!registration) return false;
  rebuild_tray_menu(tray);
  // The function itself is handed over, not a record read here, so the About code does its own
  // reading of the last sync with a connection it supplies.
  AboutApp app = new_about_app(read_last_sync);
  if (auto shown = show_about_window(app); !shown) {
    write_stderr_line("Failed to show about window: " + shown.error().full_message());
    unregister_window(*registration);
    error_toast("Failed to open about window: " + shown.error().message());
  }
  unregister_window(*registration);
  request_menu_rebuild();
  rebuild_tray_menu(tray);
  return false;
}

// ---- Updates ----------------------------------------------------------------------------

void skip_offered_version(const std::string& version) {
  skip_update_version(version);
  info_toast("Version " + version + " will not be shown again.");
}

bool run_update_available_command(TrayState& tray) {
  // A click carries only an item id, so the offer is read from the store again. If it has gone
  // since the menu was built, the command does nothing.
  auto offer = stored_update_offer();
  if (!offer) return false;
  // The dialog takes the answer of an update check, so the stored offer is wrapped as one; this
  // command runs no new check.
  UpdateCheckResult result;
  result.kind = UpdateCheckResult::Kind::UpdateAvailable;
  result.update = *offer;
  if (show_update_dialog(result) != DialogAction::SkipVersion) return false;
  // Recording the skip goes with an update client that can be built, as
  // every other place that skips a version has one.
  if (!create_updater()) return false;
  skip_offered_version(offer->version);
  // Comes after the skip is recorded, so that the new menu is built from the state that includes
  // it.
  rebuild_tray_menu(tray);
  return false;
}

void act_on_update_check(const UpdateCheckResult& result) {
  using Kind = UpdateCheckResult::Kind;
  switch (result.kind) {
    case Kind::Blocked:
      write_stderr_line("[WARN] [UPDATER] Current version is BLOCKED: " + result.message.value_or(std::string()));
      // The exit is asked for through this flag because run_check_updates_command returns false
      // whatever happens here, and only a true return means Exit to the dispatcher.
      if (show_update_dialog(result) == DialogAction::ExitProgram) shutdown_requested.store(true);
      break;
    case Kind::ForceRollback:
    case Kind::ForceUpdate:
      // The background check installs on these answers; from the tray the
      // dialog is shown and its answer left for that check.
      (void)show_update_dialog(result);
      break;
    case Kind::UpdateAvailable:
      // The update is optional, so it is tested before its version is read; a skip without one
      // records nothing.
      if (show_update_dialog(result) == DialogAction::SkipVersion && result.update)
        skip_offered_version(result.update->version);
      break;
    case Kind::Maintenance:
      info_toast(result.message.value_or(std::string()));
      break;
    case Kind::NoUpdate:
      info_toast(std::string("Brevora ") + kAppVersion + " is the latest version.");
      break;
  }
}

bool run_check_updates_command(TrayState& tray) {
  // Names declared in an if condition stay in scope in the else branches. So the check runs only
  // with a client at hand, and the last branch can use a result that has already passed its test.
  auto client = create_updater();
  if (!client) {
    write_stderr_line("[ERROR] [UPDATER] Failed to create updater: " + client.error().full_message());
    error_toast("Failed to check for updates: " + client.error().message());
  } else if (auto result = update_check_blocking(*client); !result) {
    write_stderr_line("[ERROR] [UPDATER] Update check failed: " + result.error().full_message());
    error_toast("Failed to check for updates: " + result.error().message());
  } else {
    act_on_update_check(*result);
  }
  // A check may store or clear the offer that the menu shows.
  rebuild_tray_menu(tray);
  return false;
}

// ---- The PIN ------------------------------------------------------------------------------

bool pin_is_set_or_say_so() {
  // The outer test is for the query, the inner one for its answer. A failed query ends in the same
  // message as a missing PIN, so the PIN windows open only after a confirmed yes.
  auto set = is_pin_set(get_database());
  if (set && *set) return true;
  MessageBoxW(nullptr, L"No PIN is currently set up. Please set up a PIN first by creating a sensitive trigger.",
              L"No PIN Set", MB_OK | MB_ICONINFORMATION);
  return false;
}

bool run_change_pin_command(TrayState&) {
  if (!pin_is_set_or_say_so()) return false;
  if (auto shown = show_change_pin_window(); !shown)
    write_stderr_line("Failed to show change PIN dialog: " + shown.error().full_message());
  return false;
}

bool run_reset_pin_command(TrayState&) {
  if (!pin_is_set_or_say_so()) return false;
  bool has_sensitive = false;
  {
    // The block ends the life of db before the window below runs, so the database is not kept
    // locked while the user decides.
    auto db = get_database().lock();
    // A failed query counts as none: the window then only skips its warning.
    if (auto found = has_sensitive_mappings(*db); found) has_sensitive = *found;
  }
  if (auto shown = show_confirm_pin_reset_window(has_sensitive); !shown)
    write_stderr_line("Failed to show reset PIN dialog: " + shown.error().full_message());
  return false;
}

// ---- Child processes ----------------------------------------------------------------------

// Starts `program` (an absolute path, so no search path is consulted) with
// one argument; the process handle.
Result<UniqueHandle> start_child(const std::filesystem::path& program, std::wstring_view argument, DWORD flags = 0) {
  StartOptions options;
  options.creation_flags = flags;
  // The handle, or an error without a cause, is returned as it is. An error with a cause gets a
  // new first part, such as "Failed to start C:\Windows\explorer.exe", and keeps that cause.
  auto started = start_program(program, program_command_line(program, {std::wstring(argument)}), options);
  // These messages name the program by its whole path.
  if (!started && started.error().cause())
    return Error("Failed to start " + to_utf8(program.wstring()), *started.error().cause());
  return started;
}

bool run_start_with_windows(TrayState& tray) {
  auto program = executable_path();
  if (!program) {
    write_stderr_line("Failed to get current executable path: " + program.error().full_message());
    return false;
  }
  return run_start_with_windows_command(tray, *program);
}

bool run_open_config_folder_command(TrayState& tray) {
  auto config_path = get_config_path();
  if (!config_path) {
    write_stderr_line("Failed to get config path");
    return false;
  }
  const std::filesystem::path folder = config_path->parent_path();
  if (folder.empty() || folder == *config_path) {
    write_stderr_line("Failed to get config directory parent");
    return false;
  }
  // Explorer from the Windows folder itself, never one found on the search
  // path or in the current folder.
  wchar_t windows[MAX_PATH];
  // On success this is the length without the terminator. If the buffer is too small it is the
  // size needed, and the buffer holds no usable path, hence the test against MAX_PATH as well as
  // 0.
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    write_stderr_line("Failed to spawn explorer process: " +
                      last_error("Failed to find the Windows folder").full_message());
    return false;
  }
  auto explorer = start_child(std::filesystem::path(windows) / L"explorer.exe", folder.wstring());
  if (!explorer) {
    write_stderr_line("Failed to spawn explorer process: " + explorer.error().full_message());
    return false;
  }
  // Explorer is not waited for. Its handle moves into tray because the local one would close it on
  // return.
  tray.launched_processes.push_back(std::move(*explorer));
  return false;
}

// ---- The table ------------------------------------------------------------------------------

bool run_exit_command(TrayState&) { return true; }

TrayCommand dashboard(DashboardPage page) {
  // The page is captured by value because the returned command outlives this call; a captured
  // reference would dangle.
  return [page](TrayState&) { return run_dashboard_command(page); };
}

TrayCommandTable make_tray_commands() {
  // All slots start empty, and AccountMenu is the one item not set below. A new TrayItem needs its
  // own line here, or the dispatcher drops its clicks.
  TrayCommandTable table;
  auto set = [&](TrayItem item, TrayCommand command) { table[static_cast<size_t>(item)] = std::move(command); };
  set(TrayItem::Enabled, run_enabled_command);
  set(TrayItem::ShowPopup, run_show_popup_command);
  set(TrayItem::DefineTriggers, run_define_triggers_command);
  set(TrayItem::BackupToCloud, [](TrayState&) { return run_backup_to_cloud_command(); });
  set(TrayItem::Export, [](TrayState&) { return run_export_command(); });
  set(TrayItem::Import, [](TrayState&) { return run_import_command(); });
  set(TrayItem::OpenConfigFolder, run_open_config_folder_command);
  set(TrayItem::StartWithWindows, run_start_with_windows);
  set(TrayItem::ChangePin, run_change_pin_command);
  set(TrayItem::ResetPin, run_reset_pin_command);
  set(TrayItem::SignInOut, [](TrayState&) { return run_sign_in_out_command(); });
  set(TrayItem::ManageCloudBackups, dashboard(DashboardPage::CloudBackups));
  set(TrayItem::ResolveConflicts, run_resolve_conflicts_command);
  set(TrayItem::AccountDashboard, dashboard(DashboardPage::AccountDashboard));
  set(TrayItem::ManageDevices, dashboard(DashboardPage::Devices));
  set(TrayItem::ManageCloudTriggers, dashboard(DashboardPage::CloudTriggers));
  set(TrayItem::UpdateAvailable, run_update_available_command);
  set(TrayItem::CheckUpdates, run_check_updates_command);
  set(TrayItem::About, run_about_command);
  set(TrayItem::Exit, run_exit_command);
  return table;
}

}  // namespace

const TrayCommandTable& tray_commands() {
  // Made on the first call, once even if several threads arrive together, and kept until the
  // program exits, so the returned reference can be held.
  static const TrayCommandTable table = make_tray_commands();
  return table;
}

bool run_start_with_windows_command(TrayState& tray, const std::filesystem::path& program) {
  // The direction comes from the startup state at the time of the click, not from the check mark:
  // when startup is enabled the child gets --remove-startup, otherwise --add-startup.
  const bool removing = is_startup_enabled();
  const std::wstring argument = removing ? L"--remove-startup" : L"--add-startup";
  const char* what = removing ? "remove" : "add";
  auto child = start_child(program, argument, CREATE_NO_WINDOW);
  if (!child) {
    write_stderr_line(std::string("Failed to spawn ") + what + " startup process: " + child.error().full_message());
    error_toast(std::string("Failed to launch ") + what + " startup operation: " + child.error().message());
    return false;
  }
  // The exit code is final only once the child has ended; before that GetExitCodeProcess reports
  // STILL_ACTIVE, which is 259.
  WaitForSingleObject(child->get(), INFINITE);
  // Starts as a failure, so only a code that was really read and is 0 updates the mark. The mark
  // then follows a fresh look at the startup state, not what the child was asked to do.
  DWORD exit_code = 1;
  if (GetExitCodeProcess(child->get(), &exit_code) && exit_code == 0)
    tray.set_checked(TrayItem::StartWithWindows, is_startup_enabled());
  return false;
}

}  // namespace brevora
