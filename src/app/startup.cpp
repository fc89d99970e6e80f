// Sections: the sequence itself (run_brevora); the sign-in passes; the
// environment file; the update hand-over; window classes, overlay and hook.
#include "startup.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "auth.h"
#include "auth_token.h"
#include "cloud_sync.h"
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
#include "mod.h"
#include "usage_events.h"
#include "win32.h"
#include "wiring.h"

namespace brevora {

std::string product_name() { return "Brevora"; }

std::string describe_error(const Error& error) {
  std::string text = error.message();
  if (!error.cause()) return text;
  text += "\n\nCaused by:";
  for (const Error* cause = error.cause(); cause; cause = cause->cause()) text += "\n    " + cause->message();
  return text;
}

// ---- Sign-in passes --------------------------------------------------------------

namespace {

std::optional<AuthToken> load_token_quietly() {
  auto db = get_database().lock();
  auto token = load_auth_token(*db);
  if (!token || !token->has_value()) return std::nullopt;
  return std::move(**token);
}

void delete_token_quietly() {
  auto db = get_database().lock();
  (void)delete_auth_token(*db);
}

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

void check_stored_sign_in_at_startup() {
  auto token = load_token_quietly();
  if (!token) return;
  log_debug("Auto sign-in at startup: Found stored token, checking validity...");
  if (debug_log_enabled())
    log_debug("Auto sign-in at startup: Token email: " + token->email +
              ", has_refresh_token: " + yes_no(!token->refresh_token.empty()) +
              ", is_expired: " + yes_no(is_expired(token->expires_at)) +
              ", is_session_expired: " + yes_no(is_session_expired(token->created_at)));

  auto valid = check_token_validity(*token);
  if (!valid) {
    log_debug("Auto sign-in at startup: Token validation failed with error (network/transient) - " +
              valid.error().full_message());
    return;
  }
  if (*valid) {
    log_debug(
        "Auto sign-in at startup: Token check completed - user session preserved (check logs above for "
        "validation details)");
    (void)ensure_valid_token();
    return;
  }
  log_debug(
      "Auto sign-in at startup: Token validation failed - check_token_validity returned false (see previous "
      "logs for specific reason)");
  auto db = get_database().lock();
  auto still = load_auth_token(*db);
  if (still && still->has_value()) {
    log_debug("Auto sign-in at startup: Removing token from database (token was still present)");
    (void)delete_auth_token(*db);
  } else {
    log_debug("Auto sign-in at startup: Token already removed by check_token_validity()");
  }
}

void evaluate_startup_auth_state() {
  auto token = load_token_quietly();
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
        if (refresh_error_ends_session(refreshed.error())) delete_token_quietly();
        return;
      }
      log_debug("Auto sign-in at startup: Successfully refreshed expired token - user stays signed in");
      track_usage(refreshed->id_token, "launch");
      auto db = get_database().lock();
      if (!store_auth_token(*db, *refreshed)) return;
    } else {
      log_debug(session_over ? "Auto sign-in at startup: Session expired (30 days) - user must sign in again"
                             : "Auto sign-in at startup: Token expired and no refresh token - user must sign in again");
      delete_token_quietly();
      return;
    }
  }

  auto current = load_token_quietly();
  if (!current) return;
  log_debug("Auto sign-in at startup: User signed in with valid token - triggering cloud sync");
  if (current->refresh_token.empty()) acquire_refresh_token_after_delay();
  spawn_post_sign_in_sync(*current, false);
}

// ---- Environment file ------------------------------------------------------------

bool is_service_base_override(std::string_view name) {
  const std::string upper = to_upper_ascii(name);
  return upper.rfind("BREVORA_", 0) == 0 && upper.size() > 13 && upper.compare(upper.size() - 5, 5, "_BASE") == 0;
}

namespace {

// Set to a value that is valid text; an unreadable value may be replaced.
bool env_holds_text(const std::string& name) {
  const std::wstring wide = to_wide(name);
  DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return false;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return to_utf8_strict(value).has_value();
}

}  // namespace

size_t load_env_file_entries(const std::filesystem::path& file) {
  auto entries = read_env_file(file);
  if (!entries) return 0;
  size_t loaded = 0;
  for (const auto& [name, value] : *entries) {
    if (name.empty() || is_service_base_override(name) || env_holds_text(name)) continue;
    set_env(name, value);
    ++loaded;
  }
  return loaded;
}

size_t load_env_from_executable_folder() { return load_env_file_entries(default_env_file_path()); }

// ---- Update hand-over --------------------------------------------------------

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "the file could not be opened";
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  if (!is_valid_utf8(text)) {
    error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

std::optional<int64_t> last_write_unix_seconds(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;
  if (ticks.QuadPart < kTicksTo1970) return std::nullopt;
  return static_cast<int64_t>((ticks.QuadPart - kTicksTo1970) / 10'000'000ULL);
}

}  // namespace

void announce_applied_update(const std::filesystem::path& config_dir) {
  const auto flag = config_dir / L"update_applied.flag";
  const std::string flag_text = to_utf8(flag.wstring());
  log_debug("[UPDATER] Checking for update flag file at: " + flag_text + " (config_dir: " +
            to_utf8(config_dir.wstring()) + ")");
  std::error_code ec;
  if (!std::filesystem::exists(flag, ec)) return;
  log_debug("[UPDATER] Update applied flag file detected at: " + flag_text);
  std::string error;
  if (auto content = read_text_file(flag, error)) {
    const std::string version = trim(*content);
    log_debug("[UPDATER] Update applied flag detected, version: " + version);
    show_toast_level("Brevora has been updated to version " + version + ".", ToastLevel::Success);
  } else {
    log_debug("[UPDATER] Failed to read update flag file: " + error + " - will still delete it");
    show_toast_level("Brevora has been updated.", ToastLevel::Success);
  }
  if (!std::filesystem::remove(flag, ec) || ec) {
    const std::string reason = ec ? ec.message() : "the file could not be removed";
    log_debug("[UPDATER] Failed to remove update flag file: " + reason);
    write_stderr_line("[WARN] [UPDATER] Failed to remove update flag file: " + reason);
  } else {
    log_debug("[UPDATER] Successfully removed update flag file");
  }
}

void remove_orphaned_installers(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  const int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto name = to_utf8_strict(it->path().filename().wstring());
    if (!name || name->rfind("brevora_update_", 0) != 0 || name->size() < 4 ||
        name->compare(name->size() - 4, 4, ".exe") != 0)
      continue;
    auto written = last_write_unix_seconds(it->path());
    if (!written || now_seconds < 0 || now_seconds - *written < 86'400) continue;
    std::error_code removal;
    std::filesystem::remove(it->path(), removal);
    if (removal)
      write_stderr_line("[WARN] [UPDATER] Failed to remove orphaned file " + to_utf8(it->path().wstring()) + ": " +
                        removal.message());
  }
}

// ---- The typing engine and the sign-in passes -----------------------------------

namespace {

// Takes over the loaded switches; true when the enabled flag changed.
bool hand_config_to_typing_engine(const Config& config) {
  auto state = get_hook_state().lock();
  const bool was_enabled = state->enabled;
  state->enabled = config.enabled;
  state->config = config;
  state->config.enabled = config.enabled;
  rebuild_trigger_lookup(state->lookup);
  return was_enabled != state->enabled;
}

// Both passes, in order. The tray was built from the record as it was
// stored; when the passes end or restore the sign-in, it is rebuilt.
void run_sign_in_passes() {
  const bool signed_in_before = load_token_quietly().has_value();
  check_stored_sign_in_at_startup();
  evaluate_startup_auth_state();
  if (load_token_quietly().has_value() != signed_in_before) request_menu_rebuild();
}

}  // namespace

// ---- The sequence ----------------------------------------------------------------

Status run_brevora() {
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
  if (instance->role == InstanceRole::AnotherIsRunning) return success();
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
  auto config = load_config();
  if (!config) return std::move(config).error();
  log_debug("[STARTUP] Configuration loaded successfully");

  HINSTANCE module = GetModuleHandleW(nullptr);
  if (!module) return last_error("Failed to get module handle");

  load_env_from_executable_folder();

  init_toast_channel();
  if (auto notice = take_backup_notice()) show_toast(std::move(*notice), false);
  register_toast_window_class(module);
  // The engine has its configuration before the first key can reach it.
  const bool enabled_changed = hand_config_to_typing_engine(*config);
  if (auto hook = start_keyboard_hook_thread(); !hook) return hook;

  AppStateSnapshot snapshot;
  take_app_snapshot(snapshot);

  if (enabled_changed) request_background_sync();

  auto tray = build_tray_state();
  if (!tray) return std::move(tray).error();
  log_debug("[STARTUP] Tray icon ready");

  // The sign-in passes wait on the network, each request for up to minutes:
  // they run beside everything that follows, and the hook and the tray
  // already stand.
  if (!start_session_job(run_sign_in_passes)) run_sign_in_passes();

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
