// The sign-in window: starts the browser sign-in and finishes it when the
// deep link arrives. It runs to completion on the main thread, so it reads
// the hand-over files itself while it waits (the main loop is paused).
#pragma once

#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"
#include "window_host.h"

namespace brevora {

inline constexpr const char* kSignInTitle = "Sign In to Brevora";
inline constexpr const char* kSigningInTitle = "Signing into Brevora";
inline constexpr const char* kSignedInTitle = "Signed into Brevora";
inline constexpr std::chrono::seconds kSignInTimeout{120};

enum class AuthDialogStatus : uint8_t { Idle, SigningIn, SignedIn };

using AuthDialogClock = std::chrono::steady_clock;
using AuthDialogTime = AuthDialogClock::time_point;

// The window's state. The opener prepares one; the window works on a copy.
struct AuthDialog {
  std::string hardware_id;
  std::string version;
  std::optional<std::string> error;
  // (ID token, refresh token) waiting to be processed at the next frame.
  std::optional<std::pair<std::string, std::string>> pending_tokens;
  AuthDialogStatus status = AuthDialogStatus::Idle;
  // Carried by SignedIn.
  std::string email;
  std::string uid;
  std::optional<AuthDialogTime> started_at;
  std::optional<AuthDialogTime> last_poll_at;
  std::optional<AuthDialogTime> succeeded_at;
  float window_width = 500;
  float window_x = 0;
  bool waiting = false;
  bool had_token = false;
  // The attempt's timers read this clock; tests make it run faster so the
  // 120 s limit passes in seconds.
  std::function<AuthDialogTime()> clock = [] { return AuthDialogClock::now(); };

  AuthDialogTime now() const { return clock(); }
};

// What the window's logic asks of the native window it runs in; the real
// window and the tests' recorder implement it.
class AuthDialogWindow {
 public:
  virtual ~AuthDialogWindow() = default;
  virtual void bring_to_front() = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual void request_repaint() = 0;
};

std::string_view auth_dialog_title(AuthDialogStatus status);

// The state the tray command opens the window with: no pending pair unless
// a sign-in record whose ID token has not expired is stored. The attempt's
// timers read `clock`.
AuthDialog prepare_auth_dialog_state(std::string hardware_id, float screen_width,
                                     std::function<AuthDialogTime()> clock);

// "Sign In" or "Sign Up": clears stale hand-over files, opens the sign-in
// page in the browser and starts waiting.
void start_sign_in(AuthDialog& dialog);
// Validates the pair, registers the device, stores the sign-in, pulls the
// cloud triggers and switches typing on. Runs network requests.
void process_pending_tokens(AuthDialog& dialog, AuthDialogWindow& window);
// One frame of the wait: the time-out and the polls of the stored record
// and the two hand-over files.
void auth_dialog_waiting_step(AuthDialog& dialog, AuthDialogWindow& window);
// The logic of one frame, before drawing: pending pair, then waiting.
void auth_dialog_logic(AuthDialog& dialog, AuthDialogWindow& window);
// "Cancel": back to Idle, the window stays open.
void cancel_sign_in(AuthDialog& dialog, AuthDialogWindow& window);

// The inner height the window should have for its state.
float auth_dialog_target_height(const AuthDialog& dialog);

// The spinner: 33 points of an arc of three quarters of a turn that starts
// at (2 t) mod 2 pi, and the alpha of each of its 32 segments.
inline constexpr int kSpinnerPoints = 33;
std::array<ImVec2, kSpinnerPoints> spinner_arc_points(ImVec2 centre, double time_seconds);
uint8_t spinner_segment_alpha(int segment);

// Raises the window above other programs' windows (the browser that the
// sign-in opened), finding it by any of its three titles.
void bring_auth_window_to_front();

// The window's drawing and logic object.
class AuthDialogApp final : public WindowApp {
 public:
  explicit AuthDialogApp(AuthDialog state) : state_(std::move(state)) {}
  void update(WindowContext& window) override;
  const AuthDialog& state() const { return state_; }

 private:
  AuthDialog state_;
  std::string shown_title_ = kSignInTitle;
};

// The window's creator: applies the shared theme and copies the prepared state.
std::unique_ptr<AuthDialogApp> auth_dialog_app_creator(WindowContext& window, const AuthDialog& prepared);

// Runs the window to its close. Error: "Failed to run auth dialog" with the
// toolkit's error as cause. Refused with an error when a sign-in window is
// already open.
Status run_auth_dialog(const AuthDialog& prepared);

// The tray's "Sign in / Sign up" or "Sign out" entry: signs out when the
// session check says the user is signed in, otherwise opens the sign-in
// window, whose timers read `clock`. Asks for a menu rebuild when it is
// done; returns false (it never ends the main loop).
bool run_sign_in_out_command(std::function<AuthDialogTime()> clock = AuthDialogClock::now);

}  // namespace brevora
