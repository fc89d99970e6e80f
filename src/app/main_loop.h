// The main thread's loop after start-up: one window message per pass, tray
// events, keeping the overlay and the typed text consistent with
// the focused window, toasts, the deep-link hand-over and three timed jobs
// (token check, sync request, update check).
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "loop_wake.h"
#include "tray.h"

namespace brevora {

using SteadyTime = std::chrono::steady_clock::time_point;

// Set by the tray's Exit and by the update check's exit choice (any thread);
// the loop ends on its next pass. A thread other than the main one calls
// wake_main_loop after setting it.
inline std::atomic<bool> shutdown_requested{false};

// The loop's cached view of the sign-in and two settings, renewed when 30 s
// old and after every job that changes the sign-in.
struct AppStateSnapshot {
  bool signed_in = false;
  bool token_expired = true;
  bool refresh_token_missing = true;
  bool menu_rebuild_needed = false;
  uint32_t next_update_check_hours = 24;
  SteadyTime taken_at = std::chrono::steady_clock::now();
};

void take_app_snapshot(AppStateSnapshot& snapshot);

enum class LoopEndReason { QuitMessage, ExitCommand, ShutdownRequested };

LoopEndReason run_main_loop(TrayState& tray, AppStateSnapshot& snapshot);

// ---- Timing rules, kept apart so they can be checked without a loop --------

inline constexpr std::chrono::seconds kJobInterval{900};
// The longest pause between two passes when the loop cannot be told of
// focus changes or woken by other threads, and so has to look for itself.
inline constexpr DWORD kUnwatchedPassPauseMs = 100;
inline constexpr std::chrono::seconds kSnapshotMaxAge{30};
// However small the service's interval, scheduled checks stay this far apart.
inline constexpr std::chrono::seconds kMinimumUpdateInterval{900};

// Whole seconds greater than 899.
bool job_interval_elapsed(SteadyTime since, SteadyTime now);

// When the periodic update job asks whether a check is due.
class UpdateJobTimer {
 public:
  // True when the job should ask now. The first call only starts the timer.
  bool should_ask(SteadyTime now, uint32_t hours);
  // A check thread was started.
  void started(SteadyTime now);
  // The job asked but started nothing (not due, no client, a check still
  // running): it asks again after the minimum interval.
  void not_started(SteadyTime now);
  // When should_ask next answers true; SteadyTime::min() before the first call.
  SteadyTime next_ask_at(uint32_t hours) const;

 private:
  std::optional<SteadyTime> update_timer_;
  std::optional<SteadyTime> retry_at_;
};

// The periodic sync request: due 900 s after the loop starts and then 900 s
// after each request. At a mark that finds nobody signed in (or the ID
// token expired) it stops; a sign-in starts it again from that moment.
class SyncRequestTimer {
 public:
  explicit SyncRequestTimer(SteadyTime start) : timer_(start) {}
  // One pass; `usable`: the snapshot shows a sign-in whose ID token has not
  // expired. True when a sync is to be requested now.
  bool should_request(SteadyTime now, bool usable);
  // Empty while stopped.
  std::optional<SteadyTime> timer() const { return timer_; }

 private:
  std::optional<SteadyTime> timer_;
  bool was_usable_ = false;
};

// The timers the loop sleeps between, as they stand after a pass.
struct LoopTimers {
  SteadyTime snapshot_taken_at;
  std::optional<SteadyTime> token_check_timer;  // empty: due on the next pass
  std::optional<SteadyTime> sync_timer;         // empty: stopped for the run
  SteadyTime update_ask_at;
  // A sign-in job is at work: the 900 s jobs that are due wait for its end,
  // which wakes the loop, rather than for a deadline.
  bool sign_in_busy = false;
};

// The nearest moment at which a pass has timed work to do; never later than
// the snapshot's renewal.
SteadyTime next_loop_deadline(const LoopTimers& timers);
// Whole milliseconds from `now` to `deadline`, rounded up; 0 when passed.
DWORD wait_timeout_ms(SteadyTime deadline, SteadyTime now);

// ---- Sign-in work off the main thread --------------------------------------
//
// The start-up sign-in passes and the periodic session check wait on the
// network, each request for up to minutes. They run one at a time on a
// detached thread, so the loop keeps taking its messages and the tray keeps
// answering meanwhile. Such a job asks for a menu rebuild through
// request_menu_rebuild and queues its toasts; the loop renews its snapshot as
// soon as a job has ended, so both take effect on its next pass.

// Starts `job` unless one is still running; false when nothing was started.
bool start_session_job(std::function<void()> job);
bool session_job_running();
// How many jobs have ended since the process started.
uint64_t session_jobs_finished();

// The periodic session check, as the loop starts it (on the job's thread).
// `acquire_refresh_token_first`: the snapshot said signed in, the refresh
// token missing and the ID token not expired.
void run_session_check(bool acquire_refresh_token_first);

// Starts `body` on a detached thread unless an update check started this
// way is still running; false when nothing was started.
bool start_update_check_thread(void (*body)());
bool update_check_in_flight();

}  // namespace brevora
