#include "main_loop.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "auth.h"
#include "auth_token.h"
#include "cloud_sync.h"
#include "console.h"
#include "database.h"
#include "deep_link.h"
#include "hook.h"
#include "logging.h"
#include "overlay.h"
#include "settings.h"
#include "single_instance.h"
#include "toast.h"
#include "tray.h"
#include "tray_commands.h"
#include "mod.h"
#include "win32.h"

namespace brevora {

using std::chrono::steady_clock;

// ---- Snapshot ------------------------------------------------------------------

namespace {

bool menu_rebuild_requested(Connection& db) {
  auto rebuild = get_setting(db, kMenuRebuildSetting);
  return rebuild && is_true(*rebuild);
}

}  // namespace

void take_app_snapshot(AppStateSnapshot& snapshot) {
  auto db = get_database().lock();
  auto token = load_auth_token(*db);
  if (token && token->has_value()) {
    snapshot.signed_in = true;
    snapshot.token_expired = is_expired((*token)->expires_at);
    snapshot.refresh_token_missing = (*token)->refresh_token.empty();
  } else {
    snapshot.signed_in = false;
    snapshot.token_expired = true;
    snapshot.refresh_token_missing = true;
  }
  snapshot.menu_rebuild_needed = menu_rebuild_requested(*db);
  snapshot.next_update_check_hours = stored_update_check_hours(*db);
  snapshot.taken_at = steady_clock::now();
}

// ---- Timing rules --------------------------------------------------------------

bool job_interval_elapsed(SteadyTime since, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kJobInterval;
}

namespace {

// Longer intervals are as good as never, and keep every deadline inside the
// clock's range.
constexpr std::chrono::hours kLongestUpdateInterval{24 * 365 * 100};

std::chrono::seconds update_interval(uint32_t hours) {
  return std::max<std::chrono::seconds>(std::min(std::chrono::hours(hours), kLongestUpdateInterval),
                                        kMinimumUpdateInterval);
}

}  // namespace

bool UpdateJobTimer::should_ask(SteadyTime now, uint32_t hours) {
  if (!update_timer_) {
    update_timer_ = now;
    return false;
  }
  if (retry_at_) return now >= *retry_at_;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *update_timer_) >= update_interval(hours);
}

SteadyTime UpdateJobTimer::next_ask_at(uint32_t hours) const {
  if (!update_timer_) return SteadyTime::min();
  if (retry_at_) return *retry_at_;
  return *update_timer_ + update_interval(hours);
}

void UpdateJobTimer::started(SteadyTime now) {
  update_timer_ = now;
  retry_at_.reset();
}

void UpdateJobTimer::not_started(SteadyTime now) { retry_at_ = now + kMinimumUpdateInterval; }

bool SyncRequestTimer::should_request(SteadyTime now, bool usable) {
  const bool signed_in_now = usable && !was_usable_;
  was_usable_ = usable;
  if (signed_in_now) {
    timer_ = now;
    return false;
  }
  if (!timer_ || !job_interval_elapsed(*timer_, now)) return false;
  if (!usable) {
    timer_.reset();  // until the next sign-in
    return false;
  }
  timer_ = now;
  return true;
}

SteadyTime next_loop_deadline(const LoopTimers& timers) {
  SteadyTime deadline = std::min(timers.snapshot_taken_at + kSnapshotMaxAge, timers.update_ask_at);
  if (timers.sign_in_busy) return deadline;
  deadline =
      std::min(deadline, timers.token_check_timer ? *timers.token_check_timer + kJobInterval : SteadyTime::min());
  if (timers.sync_timer) deadline = std::min(deadline, *timers.sync_timer + kJobInterval);
  return deadline;
}

DWORD wait_timeout_ms(SteadyTime deadline, SteadyTime now) {
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

namespace {

std::atomic<bool> update_check_running{false};

}  // namespace

bool update_check_in_flight() { return update_check_running.load(); }

bool start_update_check_thread(void (*body)()) {
  if (update_check_running.exchange(true)) return false;
  try {
    std::thread([body] {
      body();
      update_check_running.store(false);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    update_check_running.store(false);
    return false;
  }
}

// ---- Sign-in work ----------------------------------------------------------------

namespace {

std::atomic<bool> session_job_active{false};
std::atomic<uint64_t> session_jobs_ended{0};

bool signed_in_now() {
  AppStateSnapshot now;
  take_app_snapshot(now);
  return now.signed_in;
}

// The sign-in state changed under the tray's feet: it shows the new one
// after a short pause, in which the change settles.
void ask_for_menu_after_sign_in_change() {
  Sleep(50);
  request_menu_rebuild();
}

}  // namespace

bool session_job_running() { return session_job_active.load(); }
uint64_t session_jobs_finished() { return session_jobs_ended.load(); }

bool start_session_job(std::function<void()> job) {
  if (session_job_active.exchange(true)) return false;
  try {
    std::thread([job = std::move(job)] {
      job();
      session_job_active.store(false);
      session_jobs_ended.fetch_add(1);
      wake_main_loop();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    session_job_active.store(false);
    return false;
  }
}

void run_session_check(bool acquire_refresh_token_first) {
  if (acquire_refresh_token_first) (void)acquire_missing_refresh_token();
  (void)ensure_valid_token();
  if (!signed_in_now()) {
    ask_for_menu_after_sign_in_change();
    return;
  }

  Result<std::optional<AuthToken>> stored = std::optional<AuthToken>();
  {
    auto db = get_database().lock();
    stored = load_auth_token(*db);
  }
  if (!stored || !stored->has_value()) return;
  auto valid = check_token_validity(**stored);
  // An error (storage, a failed request, a sign-in that changed while the
  // check waited) is retried at the next interval.
  if (!valid || *valid) return;
  log_debug("Forced sign-out: Periodic token validation failed - token is invalid/revoked");
  (void)delete_stored_sign_in(**stored);
  ask_for_menu_after_sign_in_change();
  show_toast("Your session has been signed out. Please sign in again.", false);
}

// ---- The loop ------------------------------------------------------------------

namespace {

struct FocusPair {
  std::optional<HWND> foreground;
  std::optional<HWND> focused;
  bool operator==(const FocusPair&) const = default;
};

struct SeenFocus {
  std::mutex mutex;
  FocusPair value;
};

SeenFocus& last_seen_focus() {
  static SeenFocus seen;
  return seen;
}

FocusPair current_focus() {
  FocusPair pair;
  HWND foreground = GetForegroundWindow();
  if (!foreground) return pair;
  pair.foreground = foreground;
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (GetGUIThreadInfo(GetWindowThreadProcessId(foreground, nullptr), &info) && info.hwndFocus)
    pair.focused = info.hwndFocus;
  return pair;
}

// The overlay belongs to the window it was shown for.
void check_overlay_target() {
  if (!overlay_shown_for_another_window(GetForegroundWindow())) return;
  clear_pending_match();
  clear_typed_buffer();
  hide_overlay();
}

void check_focus_change() {
  const FocusPair now = current_focus();
  auto& slot = last_seen_focus();
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const FocusPair previous = std::exchange(slot.value, now);
  lock.unlock();
  if (previous == FocusPair{} || previous == now) return;
  // The loop may see the change long after it happened (it sleeps while
  // nothing wakes it): what has been typed into the new control since stays.
  const TypingTarget target{now.foreground.value_or(nullptr), now.focused.value_or(nullptr)};
  if (get_hook_state().forget_text_typed_elsewhere(target)) hide_overlay();
}

void clear_menu_rebuild_flag() {
  auto db = get_database().lock();
  (void)set_setting(*db, kMenuRebuildSetting, "false");
}

// Foreground and focus changes are reported as calls on this thread, made
// while it takes its messages; they wake the wait, and the pass after it
// compares the windows.
void CALLBACK on_foreground_or_focus_event(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) { wake_main_loop(); }

UniqueWinEventHook watch_event(DWORD event) {
  return UniqueWinEventHook(
      SetWinEventHook(event, event, nullptr, on_foreground_or_focus_event, 0, 0, WINEVENT_OUTOFCONTEXT));
}

// What the loop sleeps on besides its messages and deadlines.
class LoopWaker {
 public:
  LoopWaker()
      : foreground_watch_(watch_event(EVENT_SYSTEM_FOREGROUND)),
        focus_watch_(watch_event(EVENT_OBJECT_FOCUS)),
        handover_(create_deep_link_handover_event()) {
    if (!foreground_watch_ || !focus_watch_)
      write_stderr_line("[WARN] Focus changes are not reported; the main loop looks for them every " +
                        std::to_string(kUnwatchedPassPauseMs) + " ms");
    if (!handover_) write_stderr_line("[WARN] " + handover_.error().full_message());
  }

  // Ends as soon as a message, input or a hook call arrives for this thread,
  // another thread wakes the loop, a second instance hands a link over, or
  // `deadline` is reached. True when another thread woke it.
  bool sleep_until(SteadyTime deadline) const {
    HANDLE handles[2];
    DWORD count = 0;
    if (HANDLE wake = main_loop_wake_event()) handles[count++] = wake;
    if (handover_) handles[count++] = handover_->get();
    DWORD timeout = wait_timeout_ms(deadline, steady_clock::now());
    if (!watched()) timeout = std::min(timeout, kUnwatchedPassPauseMs);
    const DWORD woken = MsgWaitForMultipleObjectsEx(count, handles, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return main_loop_wake_event() && woken == WAIT_OBJECT_0;
  }

 private:
  bool watched() const { return foreground_watch_ && focus_watch_ && main_loop_wake_event(); }

  UniqueWinEventHook foreground_watch_;
  UniqueWinEventHook focus_watch_;
  Result<UniqueHandle> handover_;
};

class MainLoop {
 public:
  MainLoop(TrayState& tray, AppStateSnapshot& snapshot) : tray_(tray), snapshot_(snapshot) {}

  LoopEndReason run() {
    renew_snapshot();
    sync_timer_.emplace(steady_clock::now());
    MSG msg{};
    for (;;) {
      if (steady_clock::now() - snapshot_.taken_at >= kSnapshotMaxAge || jobs_seen_ != session_jobs_finished())
        renew_snapshot();

      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return LoopEndReason::QuitMessage;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }

      // A choice made in the menu names an item of the menu it was made in,
      // and a rebuild gives every item a new id: taken after the rebuild
      // that a finished sync asked for meanwhile, the click did nothing.
      if (handle_tray_event(tray_)) return LoopEndReason::ExitCommand;

      if (snapshot_.menu_rebuild_needed) {
        clear_menu_rebuild_flag();
        snapshot_.menu_rebuild_needed = false;
        rebuild_tray_menu(tray_);
      }
      if (shutdown_requested.load()) return LoopEndReason::ShutdownRequested;

      check_overlay_target();
      check_focus_change();
      show_pending_toasts();
      process_deep_link_handover();

      run_token_check_job();
      const auto now = steady_clock::now();
      run_sync_job(now);
      run_update_job(now);
      // A rebuild is asked for by writing the setting and waking the loop.
      if (waker_.sleep_until(next_loop_deadline(timers())) && !snapshot_.menu_rebuild_needed) {
        auto db = get_database().lock();
        snapshot_.menu_rebuild_needed = menu_rebuild_requested(*db);
      }
    }
  }

 private:
  // Also after every sign-in job: what it changed shows on this pass.
  void renew_snapshot() {
    jobs_seen_ = session_jobs_finished();
    take_app_snapshot(snapshot_);
  }

  LoopTimers timers() const {
    return LoopTimers{snapshot_.taken_at, token_check_timer_, sync_timer_ ? sync_timer_->timer() : std::nullopt,
                      update_timer_.next_ask_at(snapshot_.next_update_check_hours), !sign_in_settled()};
  }

  // No sign-in job at work, and the snapshot taken after the last one.
  bool sign_in_settled() const { return !session_job_running() && jobs_seen_ == session_jobs_finished(); }

  void run_token_check_job() {
    const auto now = steady_clock::now();
    if (token_check_timer_ && !job_interval_elapsed(*token_check_timer_, now)) return;
    // The start-up passes or the last check are still at work: due again on
    // a later pass, and decided on the sign-in they leave.
    if (!sign_in_settled()) return;
    // Every outcome of the check restarts the timer from this moment; so
    // does a check that could not be started, which the next interval retries.
    token_check_timer_ = now;
    if (!snapshot_.signed_in) return;
    const bool acquire_first = snapshot_.refresh_token_missing && !snapshot_.token_expired;
    (void)start_session_job([acquire_first] { run_session_check(acquire_first); });
  }

  void run_sync_job(SteadyTime now) {
    // A session check at work may still renew or end the sign-in this
    // decision reads.
    if (!sync_timer_ || !sign_in_settled()) return;
    if (sync_timer_->should_request(now, snapshot_.signed_in && !snapshot_.token_expired)) request_background_sync();
  }

  void run_update_job(SteadyTime now) {
    if (!update_timer_.should_ask(now, snapshot_.next_update_check_hours)) return;
    if (update_check_in_flight() || !create_updater() || !is_update_check_due() ||
        !start_update_check_thread(periodic_update_check_thread)) {
      update_timer_.not_started(now);
      return;
    }
    update_timer_.started(now);
  }

  TrayState& tray_;
  AppStateSnapshot& snapshot_;
  LoopWaker waker_;
  uint64_t jobs_seen_ = 0;
  std::optional<SteadyTime> token_check_timer_;
  std::optional<SyncRequestTimer> sync_timer_;
  UpdateJobTimer update_timer_;
};

}  // namespace

LoopEndReason run_main_loop(TrayState& tray, AppStateSnapshot& snapshot) { return MainLoop(tray, snapshot).run(); }

}  // namespace brevora
