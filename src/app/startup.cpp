// Sections: the sequence itself (run_brevora); the sign-in passes; window
// classes, overlay and hook. The environment file and the update hand-over
// have units of their own.
#include "startup.h"

#include <windows.h>

#include <future>
#include <system_error>
#include <thread>

#include "auth.h"
#include "auth_token.h"
#include "cloud_sync.h"
#include "wiring.h"
#include "config.h"
#include "console.h"
#include "database.h"
#include "deep_link.h"
#include "env_file.h"
#include "first_run_window.h"
#include "hook.h"
#include "logging.h"
#include "main_loop.h"
#include "overlay.h"
#include "password_detection.h"
#include "runtime.h"
#include "shutdown.h"
#include "single_instance.h"
#include "switches.h"
#include "text.h"
#include "toast.h"
#include "tray.h"
#include "typing_services.h"
#include "mod.h"
#include "usage_events.h"
#include "win32.h"

namespace brevora {

std::string product_name() { return "Brevora"; }

namespace {

constexpr const char* kAlreadyRunningMessage =
    "Brevora is already running. Close it from its tray menu, then run the switch again.";

}  // namespace

std::string describe_error(const Error& error) {
  std::string text = error.message();
  if (!error.cause()) return text;
  text += "\n\nCaused by:";
  for (const Error* cause = error.cause(); cause; cause = cause->cause()) text += "\n    " + cause->message();
  return text;
}

// ---- Sign-in passes --------------------------------------------------------------

namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

bool check_stored_sign_in_at_startup() {
  auto token = load_stored_auth_token();
  if (!token) return true;
  log_debug("Auto sign-in at startup: Found stored token, checking validity...");
  if (debug_log_enabled())
    log_debug("Auto sign-in at startup: Token email: " + token->email + ", has_refresh_token: " +
              yes_no(!token->refresh_token.empty()) + ", is_expired: " + yes_no(is_expired(token->expires_at)) +
              ", is_session_expired: " + yes_no(is_session_expired(token->created_at)));

  auto valid = check_token_validity(*token);
  if (!valid && is_sign_in_changed(valid.error())) {
    log_debug("Auto sign-in at startup: The sign-in changed while it was being checked - the check's answer is "
              "dropped");
    return false;
  }
  if (!valid) {
    log_debug("Auto sign-in at startup: Token validation failed with error (network/transient) - " +
              valid.error().full_message());
    return true;
  }
  if (*valid) {
    log_debug(
        "Auto sign-in at startup: Token check completed - user session preserved (check logs above for "
        "validation details)");
    (void)ensure_valid_token();
    return true;
  }
  log_debug(
      "Auto sign-in at startup: Token validation failed - check_token_validity returned false (see previous "
      "logs for specific reason)");
  auto removed = delete_stored_sign_in(*token);
  if (removed && *removed)
    log_debug("Auto sign-in at startup: Removing token from database (token was still present)");
  else
    log_debug("Auto sign-in at startup: Token already removed by check_token_validity()");
  return true;
}

void evaluate_startup_auth_state() {
  auto token = load_stored_auth_token();
  if (!token) {
    log_debug("Auto sign-in at startup: No token found after evaluate_startup_auth_state() - user is not signed in");
    log_debug("Auto sign-in at startup: This could mean:");
    log_debug("  1. Token was never stored (user never signed in)");
    log_debug("  2. Token was removed by check_token_validity() (check logs above for reason)");
    log_debug("  3. Token was removed by another code path");
    return;
  }

  const bool expired = is_expired(token->expires_at);
  const bool session_over = is_session_expired(token->created_at);
  if (expired || session_over) {
    log_debug("Auto sign-in at startup: Token expired, attempting to restore session with refresh token");
    if (!token->refresh_token.empty() && !session_over) {
      log_debug(
          "Auto sign-in at startup: Attempting to refresh expired token (has refresh token, session not expired)");
      auto refreshed = refresh_id_token_blocking(token->refresh_token);
      if (!refreshed) {
        const std::string error = refreshed.error().full_message();
        log_debug("Auto sign-in at startup: Failed to refresh token - " + error + " - user will need to sign in again");
        if (contains(error, "USER_NOT_FOUND"))
          log_debug(
              "Auto sign-in at startup: Refresh token is invalid/corrupted (USER_NOT_FOUND) - clearing token and "
              "requiring re-authentication");
        // Offline, or an answer that decides nothing: the record stays and
        // the next session check tries again.
        if (refresh_error_ends_session(refreshed.error())) (void)delete_stored_sign_in(*token);
        return;
      }
      auto stored = replace_stored_sign_in(*token, *refreshed);
      if (stored && !*stored) {
        log_debug("Auto sign-in at startup: The sign-in changed while it was being refreshed - the new token is "
                  "dropped");
        return;
      }
      if (!stored) return;
      log_debug("Auto sign-in at startup: Successfully refreshed expired token - user stays signed in");
      track_usage(refreshed->id_token, "launch");
    } else {
      log_debug(session_over ? "Auto sign-in at startup: Session expired (30 days) - user must sign in again"
                             : "Auto sign-in at startup: Token expired and no refresh token - user must sign in again");
      delete_stored_auth_token();
      return;
    }
  }

  auto current = load_stored_auth_token();
  if (!current) return;
  log_debug("Auto sign-in at startup: User signed in with valid token - triggering cloud sync");
  if (current->refresh_token.empty()) acquire_refresh_token_after_delay();
  spawn_post_sign_in_sync(*current, false);
}

// ---- The typing engine and the sign-in passes -----------------------------------

namespace {

// Takes over the loaded switches; true when the enabled flag changed. The
// trigger index is not read here (see start_indexing).
bool hand_config_to_typing_engine(Config config) {
  defer_first_trigger_index();
  return get_hook_state().set_enabled(config.enabled, SharedHookState::SwitchSave::No, std::move(config)).changed();
}

// On a thread of its own: the dated backup's copy (`copied` is set once it
// is made), the trigger index read and built, then the older backups
// checked. With a large table each takes seconds, and the tray and the hook
// need none of them. Until the index is swapped in the engine has an empty
// one, and keys pass unexpanded as they do before a hook exists.
std::thread start_indexing(std::promise<void>& copied) {
  auto work = [&copied] {
    copy_pending_backup();
    copied.set_value();
    get_hook_state().reload_triggers();
    rotate_pending_backups();
  };
  try {
    return std::thread(work);
  } catch (const std::system_error&) {
    work();
    return std::thread();
  }
}

// Both passes, in order. The tray was built from the record as it was
// stored; when the passes end or restore the sign-in, it is rebuilt. A
// sign-out or another sign-in while the first pass waited for the service
// ends them: that sign-in is no longer this start's to look after.
void run_sign_in_passes() {
  const bool signed_in_before = load_stored_auth_token().has_value();
  if (!check_stored_sign_in_at_startup()) return;
  evaluate_startup_auth_state();
  if (load_stored_auth_token().has_value() != signed_in_before) request_menu_rebuild();
}

}  // namespace

// ---- The sequence ----------------------------------------------------------------

Status run_brevora() {
  // Before anything can toggle, open a window, sync or check for updates,
  // the switches and the deep link included.
  wire_subsystems();

  if (auto registered = register_deep_link_protocol(); !registered) {
    write_stderr_line("[WARNING] Failed to register deep link protocol: " + registered.error().full_message());
    write_stderr_line("[WARNING] Sign-in may not work correctly. Please check registry permissions.");
  }

  const auto arguments = process_arguments();
  const bool has_args = arguments.size() > 1;
  const std::string first_argument = has_args ? arguments[1] : std::string();
  const bool is_deep_link = has_args && is_deep_link_argument(first_argument);

  auto instance = settle_single_instance(first_argument);
  if (!instance) return std::move(instance).error();
  if (instance->role == InstanceRole::AnotherIsRunning) {
    // The switch's job is not done: an exit code of 0 would say it was.
    if (is_job_switch(first_argument)) return Error(kAlreadyRunningMessage);
    return success();
  }
  UniqueHandle single_instance_mutex = std::move(instance->mutex);

  if (is_deep_link) {
    if (auto handled = handle_auth_deep_link(first_argument); !handled)
      write_stderr_line("Failed to handle auth deep link: " + handled.error().full_message());
    // The process ends here: the "sign_in" event must reach the service first.
    wait_for_usage_events(std::chrono::seconds(10));
    return success();
  }

  if (has_args) {
    if (auto handled = dispatch_switch(first_argument)) return std::move(*handled);
  }

  log_debug("[STARTUP] Loading configuration...");
  open_database_for_start();
  // The switches only: the typing engine reads the triggers itself, and the
  // dated backup is made beside the tray coming up.
  auto config = load_config(ConfigLoad{.triggers = false, .backups_here = false});
  if (!config) return std::move(config).error();
  log_debug("[STARTUP] Configuration loaded successfully");

  HINSTANCE module = GetModuleHandleW(nullptr);
  if (!module) return last_error("Failed to get module handle");

  load_env_from_executable_folder();

  init_toast_channel();
  if (auto notice = take_backup_notice()) show_toast(std::move(*notice), false);
  register_toast_window_class(module);
  // The engine has its configuration before the first key can reach it.
  const bool enabled_changed = hand_config_to_typing_engine(std::move(*config));
  install_typing_services();
  if (auto hook = start_keyboard_hook_thread(); !hook) return hook;

  AppStateSnapshot snapshot;
  take_app_snapshot(snapshot);

  auto tray = build_tray_state();
  if (!tray) return std::move(tray).error();
  log_debug("[STARTUP] Tray icon ready");
  // After the tray, which reads the database too.
  std::promise<void> copied;
  std::thread indexer = start_indexing(copied);

  // The sign-in passes wait on the network, each request for up to minutes:
  // they run beside everything that follows, and the hook and the tray
  // already stand. They may sync, as may the request below, so the start's
  // backup is made first.
  copied.get_future().wait();
  if (enabled_changed) request_background_sync();
  if (!start_session_job(run_sign_in_passes)) run_sign_in_passes();

  // From the first-run window on, whoever sees the program running may type
  // a trigger, and it must expand: the index is in before that window and
  // before the main loop. The tray icon and the hook already stand.
  if (indexer.joinable()) indexer.join();
  log_debug("[STARTUP] Trigger index ready");

  run_first_run_step();

  if (auto dirs = get_project_dirs()) announce_applied_update(dirs->config_dir);
  remove_orphaned_installers(temp_folder(), std::chrono::system_clock::now());

  start_update_check_thread(startup_update_check_thread);

  take_app_snapshot(snapshot);
  log_debug("[STARTUP] Entering main loop");
  const LoopEndReason reason = run_main_loop(*tray, snapshot);
  return shut_down_application(reason, *tray, single_instance_mutex);
}

}  // namespace brevora
