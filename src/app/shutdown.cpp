#include "shutdown.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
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

std::vector<std::string> collect_open_window_kinds(const WindowRegistry& registry, const std::vector<uint32_t>& ids) {
  std::vector<std::string> kinds;
  for (uint32_t id : ids)
    if (auto kind = registry.kind_of(id))
      kinds.push_back(std::string(window_kind_name(*kind)) + "(" + std::to_string(id) + ")");
  return kinds;
}

BackupDecision automatic_backup_decision(const std::optional<std::string>& last_backup_at, int64_t now) {
  // Sign-out's reset writes the empty text: no backup made since.
  if (!last_backup_at || last_backup_at->empty()) return {BackupDecision::Kind::FirstBackup, 0};
  int64_t stamp = 0;
  const std::string& text = *last_backup_at;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stamp);
  // The range of times the calendar code can represent (about +-262,000 years).
  constexpr int64_t kRepresentable = 8'210'266'876'799LL;
  if (ec != std::errc() || end != text.data() + text.size() || stamp > kRepresentable || stamp < -kRepresentable)
    return {};
  const int64_t age = now - stamp;
  const int64_t days = age / 86'400;
  if (age >= 2'592'000) return {BackupDecision::Kind::Due, days};
  return {BackupDecision::Kind::NotDue, days};
}

namespace {

using ExitClock = std::chrono::steady_clock;
// The exit's cloud work all together; what it has not done by then is left
// to the next start's sync.
constexpr std::chrono::seconds kExitCloudLimit{10};
// How long the backup notice stays on screen before the process goes.
constexpr std::chrono::milliseconds kBackupNoticePause{500};
constexpr std::chrono::milliseconds kUsageEventWait{5000};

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
  const std::string text = "Open windows: [" + join(kinds) + "] (count: " + std::to_string(kinds.size()) + ")" +
                           " (IDs: [" + join(id_texts) + "])";
  log_debug("[SHUTDOWN] Closing " + std::to_string(count) + " open window(s) before exit: " + text);
}

void leave_loop(LoopEndReason reason) {
  switch (reason) {
    case LoopEndReason::ExitCommand:
      log_debug("[SHUTDOWN] Exit requested via tray menu");
      shutdown_requested.exchange(true);
      log_open_windows_at_exit();
      break;
    case LoopEndReason::ShutdownRequested:
      if (debug_log_enabled())
        log_debug("[SHUTDOWN] Shutdown requested via window registry, closing " + std::to_string(count_open_windows()) +
                  " open window(s)");
      break;
    case LoopEndReason::QuitMessage:
      log_debug("[SHUTDOWN] Received WM_QUIT message - initiating shutdown");
      break;
  }
  close_all_windows();
}

// The stored sign-in with an ID token that has not expired.
std::optional<AuthToken> usable_sign_in(Connection& db) {
  auto token = load_auth_token(db);
  if (!token || !token->has_value() || is_expired((*token)->expires_at)) return std::nullopt;
  return std::move(**token);
}

std::optional<AuthToken> usable_sign_in() {
  auto db = get_database().lock();
  return usable_sign_in(*db);
}

// The typing engine lets go first: once the user chose Exit, what they type
// is no longer ours, and nothing after this may hold their keys up.
Status stop_typing_at_exit() {
  log_debug("[SHUTDOWN] Uninstalling keyboard hook...");
  // The hook's thread removes the hook, then destroys the overlay it owns.
  if (Status stopped = stop_keyboard_hook_thread(); !stopped) return stopped;
  log_debug("[SHUTDOWN] Cleaning up overlay...");
  return success();
}

// Serves the main thread's messages (the toast window paints through them)
// until `done` holds or `until` has passed.
void pump_messages_until(ExitClock::time_point until, const std::function<bool()>& done) {
  while (true) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // The loop that would act on a quit request has already ended.
      if (message.message == WM_QUIT) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    show_pending_toasts();
    const auto now = ExitClock::now();
    if (done() || now >= until) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<int64_t>(left, 10)), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

// Jobs on threads of their own, so that the exit can stop waiting for them
// at its limit. A job left running holds only shared state and ends with the
// process; whatever it had not confirmed with the cloud stays unsynced for
// the next start's sync.
class ExitJobs {
 public:
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    try {
      std::thread([state = state_, job = std::move(job)] {
        job();
        std::lock_guard lock(state->mutex);
        --state->running;
      }).detach();
    } catch (const std::exception&) {
      std::lock_guard lock(state_->mutex);
      --state_->running;
    }
  }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->running == 0;
  }

 private:
  struct State {
    std::mutex mutex;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

void update_device_at_exit(const AuthToken& token) {
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (!initialize_firestore(manager, token.id_token, token.uid)) return;
  (void)block_on_update_device_registration(manager);
}

// False when the limit came first.
bool final_sync_at_exit(const AuthToken& token, ExitClock::time_point deadline) {
  // A run already under way pushes what this one would: wait for it instead
  // of sending every trigger a second time beside it.
  if (!wait_for_running_syncs(deadline)) return false;
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (initialize_firestore(manager, token.id_token, token.uid)) (void)block_on_sync_mappings(manager);
  return ExitClock::now() < deadline;
}

// True when a backup was made.
bool automatic_backup_at_exit() {
  std::optional<AuthToken> token;
  BackupDecision decision;
  {
    auto db = get_database().lock();
    token = usable_sign_in(*db);
    if (!token) return false;
    auto last = get_setting(*db, kLastCloudBackupSetting);
    if (!last) return false;
    decision = automatic_backup_decision(*last, unix_now());
    if (decision.kind == BackupDecision::Kind::NotDue) {
      log_debug("[SHUTDOWN] Last backup was " + std::to_string(decision.days) +
                " days ago (< 30 days) - skipping automatic backup");
      return false;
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
      return false;
  }
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (!initialize_firestore(manager, token->id_token, token->uid)) return false;
  auto made = create_cloud_backup_blocking(manager);
  if (!made) {
    log_debug("[SHUTDOWN] Automatic backup failed (non-fatal): " + made.error().full_message());
    return false;
  }
  log_debug("[SHUTDOWN] [OK] Automatic backup created successfully: " + *made);
  show_toast("Automatic backup was performed. Manage within Nolmark dashboard.", false);
  return true;
}

// The device update, the final sync and the automatic backup share one
// limit; the "shutdown" event goes out beside them.
void cloud_work_at_exit(ExitClock::time_point deadline) {
  const auto token = usable_sign_in();
  if (!token) return;
  track_usage(token->id_token, "shutdown", nlohmann::json{{"uptime_seconds", seconds_since_start()}});

  auto backup_made = std::make_shared<std::atomic<bool>>(false);
  auto cut_short = std::make_shared<std::atomic<bool>>(false);
  ExitJobs jobs;
  jobs.start([token = *token] { update_device_at_exit(token); });
  jobs.start([token = *token, deadline, backup_made, cut_short] {
    if (!final_sync_at_exit(token, deadline)) {
      cut_short->store(true);
      return;
    }
    if (automatic_backup_at_exit()) backup_made->store(true);
  });
  pump_messages_until(deadline, [&] { return jobs.finished(); });
  if (!jobs.finished() || cut_short->load())
    log_debug("[SHUTDOWN] Cloud work stopped at its limit of " + std::to_string(kExitCloudLimit.count()) +
              " s; the next start's sync takes over what is left");
  // The main loop that shows toasts has ended: the notice is painted here.
  if (backup_made->load()) pump_messages_until(ExitClock::now() + kBackupNoticePause, [] { return false; });
}

// Usage events go out on a worker; without the wait the process ends first.
void wait_for_usage_events_at_exit(ExitClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ExitClock::now());
  (void)wait_for_usage_events(std::clamp(left, std::chrono::milliseconds(0), kUsageEventWait));
}

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", value);
  return text;
}

void release_tray_and_mutex(TrayState& tray, UniqueHandle& mutex) {
  tray.release();
  if (mutex) ReleaseMutex(mutex.get());
}

}  // namespace

Status shut_down_application(LoopEndReason reason, TrayState& tray, UniqueHandle& single_instance_mutex) {
  leave_loop(reason);

  if (Status stopped = stop_typing_at_exit(); !stopped) {
    release_tray_and_mutex(tray, single_instance_mutex);
    return stopped;
  }

  const auto deadline = ExitClock::now() + kExitCloudLimit;
  cloud_work_at_exit(deadline);
  wait_for_usage_events_at_exit(deadline);

  log_debug("[SHUTDOWN] Shutting down password detection...");
  shutdown_password_detection();

  log_debug("[SHUTDOWN] Brevora shutdown complete (uptime: " + two_decimals(seconds_since_start()) + "s)");
  release_tray_and_mutex(tray, single_instance_mutex);
  // Last: nothing may write after it, and config.db alone must be whole.
  if (Status closed = close_database(); !closed) write_stderr_line(closed.error().full_message());
  return success();
}

}  // namespace brevora
