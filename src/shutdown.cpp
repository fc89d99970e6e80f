/*
 * Takes the program down in a fixed order once the main loop has ended. shut_down_application
 * closes the windows, runs a last cloud sync and perhaps a backup, removes the keyboard hook and
 * the overlay, reports the uptime, and closes the database at the end. The cloud steps need a
 * stored sign-in that has not expired and do not change the returned status; a hook that cannot be
 * removed does, and ends the sequence early. Shared state is read or taken out under its lock, and
 * the slow sync and backup work runs after the lock is released.
 */
#include "shutdown.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth.h"
#include "auth_token.h"
#include "clock.h"
#include "cloud_backup.h"
#include "cloud_sync.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "hook.h"
#include "logging.h"
#include "overlay.h"
#include "password_detection.h"
#include "settings.h"
#include "toast.h"
#include "usage_events.h"

namespace brevora {

// An id whose kind the registry does not know is left out, so the result can be shorter than
// `ids`; a known one reads like "name(3)".
std::vector<std::string> collect_open_window_kinds(const WindowRegistry& registry, const std::vector<uint32_t>& ids) {
  std::vector<std::string> kinds;
  for (uint32_t id : ids)
    if (auto kind = registry.kind_of(id)) kinds.push_back(std::string(window_kind_name(*kind)) + "(" + std::to_string(id) + ")");
  return kinds;
}

BackupDecision automatic_backup_decision(const std::optional<std::string>& last_backup_at, int64_t now) {
  if (!last_backup_at) return {BackupDecision::Kind::FirstBackup, 0};
  int64_t stamp = 0;
  const std::string& text = *last_backup_at;
  // The whole text must be a number: "12x" stops before the end and " 12" does not parse at all,
  // and both give the default decision.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stamp);
  // The range of times the calendar code can represent (about +-262,000 years).
  constexpr int64_t kRepresentable = 8'210'266'876'799LL;
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || stamp > kRepresentable ||
      stamp < -kRepresentable)
    return {};
  // The range check above keeps this subtraction far from overflow. A stamp in the future gives a
  // negative age, which counts as not due.
  const int64_t age = now - stamp;
  const int64_t days = age / 86'400;
  // 2,592,000 seconds are 30 days: an age of 2,591,999 gives 29 whole days and is not due, one
  // second more gives 30 and is due.
  if (age >= 2'592'000) return {BackupDecision::Kind::Due, days};
  return {BackupDecision::Kind::NotDue, days};
}

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

void log_open_windows_at_exit() {
  const size_t count = count_open_windows();
  if (count == 0 || !debug_log_enabled()) return;
  const auto ids = list_open_window_ids();
  const auto kinds = collect_open_window_kinds(window_registry(), ids);
  std::vector<std::string> id_texts;
  for (uint32_t id : ids) id_texts.push_back(std::to_string(id));
  // This count covers only the windows whose kind was found, so it can differ from the one that
  // opens the log line.
  const std::string text = "Open windows: [" + join(kinds) + "] (count: " + std::to_string(kinds.size()) + ")" +
                           " (IDs: [" + join(id_texts) + "])";
  log_debug("[SHUTDOWN] Closing " + std::to_string(count) + " open window(s) before exit: " + text);
}

// Each reason ends in close_all_windows; only the tray command also sets shutdown_requested and
// lists the windows, which has to happen while they are still open.
void leave_loop(LoopEndReason reason) {
  switch (reason) {
    case LoopEndReason::ExitCommand:
      log_debug("[SHUTDOWN] Exit requested via tray menu");
      shutdown_requested.exchange(true);
      log_open_windows_at_exit();
      break;
    case LoopEndReason::ShutdownRequested:
      if (debug_log_enabled())
        log_debug("[SHUTDOWN] Shutdown requested via window registry, closing " +
                  std::to_string(count_open_windows()) + " open window(s)");
      break;
    case LoopEndReason::QuitMessage:
      log_debug("[SHUTDOWN] Received WM_QUIT message - initiating shutdown");
      break;
  }
  close_all_windows();
}

// The stored sign-in with an ID token that has not expired.
std::optional<AuthToken> usable_sign_in(Connection& db) {
  // A failed read, an empty table and an expired token all come out as nothing, so callers treat
  // each as signed out.
  auto token = load_auth_token(db);
  if (!token || !token->has_value() || is_expired((*token)->expires_at)) return std::nullopt;
  return std::move(**token);
}

void final_sync_at_exit() {
  std::optional<AuthToken> token;
  {
    auto db = get_database().lock();
    if (!usable_sign_in(*db)) return;
    token = usable_sign_in(*db);
  }
  if (!token) return;
  CloudSyncManager manager;
  // Without a working Firestore set-up both steps are skipped; otherwise the device registration
  // goes before the sync, and the results of both are dropped so that neither holds up the exit.
  if (!initialize_firestore(manager, token->id_token, token->uid)) return;
  (void)block_on_update_device_registration(manager);
  (void)block_on_sync_mappings(manager);
}

void automatic_backup_at_exit() {
  std::optional<AuthToken> token;
  BackupDecision decision;
  {
    auto db = get_database().lock();
    token = usable_sign_in(*db);
    if (!token) return;
    // A failed read gives up here, while a setting that was simply never stored passes on as empty
    // and leads to the first backup.
    auto last = get_setting(*db, "last_cloud_backup_at");
    if (!last) return;
    decision = automatic_backup_decision(*last, unix_now());
    if (decision.kind == BackupDecision::Kind::NotDue) {
      log_debug("[SHUTDOWN] Last backup was " + std::to_string(decision.days) +
                " days ago (< 30 days) - skipping automatic backup");
      return;
    }
  }
  switch (decision.kind) {
    case BackupDecision::Kind::FirstBackup:
      log_debug("[SHUTDOWN] No previous backups found - creating first automatic backup...");
      break;
    case BackupDecision::Kind::Due:
      log_debug("[SHUTDOWN] Last backup was " + std::to_string(decision.days) +
                " days ago (>= 30 days) - creating automatic backup...");
      break;
    default:
      return;
  }
  CloudSyncManager manager;
  if (!initialize_firestore(manager, token->id_token, token->uid)) return;
  auto made = create_cloud_backup_blocking(manager);
  if (!made) {
    log_debug("[SHUTDOWN] Automatic backup failed (non-fatal): " + made.error().full_message());
    return;
  }
  log_debug("[SHUTDOWN] [OK] Automatic backup created successfully: " + *made);
  // The main loop that shows queued toasts has ended: put the notice on
  // screen here, for the short pause before the process goes.
  show_toast("Automatic backup was performed. Manage within Nolmark dashboard.", false);
  show_pending_toasts();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

void release_tray_and_mutex(TrayState& tray, UniqueHandle& mutex) {
  // ReleaseMutex gives up ownership only; the handle stays open in its UniqueHandle. It must run
  // on the thread that owns the mutex.
  tray.release();
  if (mutex) ReleaseMutex(mutex.get());
}

}  // namespace

Status shut_down_application(LoopEndReason reason, TrayState& tray, UniqueHandle& single_instance_mutex) {
  leave_loop(reason);

  final_sync_at_exit();
  automatic_backup_at_exit();

  log_debug("[SHUTDOWN] Uninstalling keyboard hook...");
  std::optional<HHOOK> hook;
  {
    auto state = get_hook_state().lock();
    // Taking the handle out leaves the shared state empty, so no one else finds a hook that is
    // about to go, and the unhook call runs without the lock.
    hook = std::exchange(state->hook, std::nullopt);
  }
  if (hook && !UnhookWindowsHookEx(*hook)) {
    // Built before the clean-up below, whose own system calls could overwrite GetLastError.
    Error error = last_error("Failed to uninstall keyboard hook");
    release_tray_and_mutex(tray, single_instance_mutex);
    return error;
  }

  log_debug("[SHUTDOWN] Cleaning up overlay...");
  std::optional<HWND> overlay;
  {
    std::lock_guard lock(overlay_state().window.mutex);
    overlay = std::exchange(overlay_state().window.value, std::nullopt);
  }
  // DestroyWindow calls the window procedure before it returns, so the overlay's mutex is released
  // first. Only the thread that created the window can destroy it.
  if (overlay) DestroyWindow(*overlay);

  {
    auto db = get_database().lock();
    if (auto token = usable_sign_in(*db))
      track_usage(token->id_token, "shutdown", nlohmann::json{{"uptime_seconds", seconds_since_start()}});
  }
  // The event goes out on a worker; without the wait the process ends first.
  (void)wait_for_usage_events(std::chrono::milliseconds(5000));

  log_debug("[SHUTDOWN] Shutting down password detection...");
  shutdown_password_detection();

  log_debug("[SHUTDOWN] Brevora shutdown complete (uptime: " + two_decimals(seconds_since_start()) + "s)");
  release_tray_and_mutex(tray, single_instance_mutex);
  // Last: nothing may write after it, and config.db alone must be whole.
  if (Status closed = close_database(); !closed) write_stderr_line(closed.error().full_message());
  // A database that fails to close is reported on the error stream only and does not change the
  // result.
  return success();
}

}  // namespace brevora
