/*
 * Runs the sign-in window: it opens the maker's page in the browser, waits for tokens to come back
 * and turns them into a stored session. Each frame runs auth_dialog_logic and then the drawing,
 * both on one AuthDialog, while AuthDialogWindow stands between the logic and the real window. The
 * waiting step polls the database and two hand-over files. A parsed link only fills
 * pending_tokens, which the next frame validates and stores before it starts the cloud. A link
 * counts only while a pending sign-in is recorded outside the dialog, so ending an attempt must
 * clear that record too.
 */
#include "auth_dialog.h"

#include <windows.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "account_hooks.h"
#include "app_version.h"
#include "auth.h"
#include "browser_sign_in.h"
#include "config.h"
#include "console.h"
#include "database.h"
#include "deep_link.h"
#include "hardware_id.h"
#include "hook.h"
#include "logging.h"
#include "menu_request.h"
#include "session.h"
#include "text.h"
#include "toast_queue.h"
#include "ui_theme.h"
#include "win32.h"
#include "window_registry.h"

namespace brevora {
namespace {

using namespace std::chrono_literals;

constexpr Colour kPageBackground = rgb(0xF8FAFC);
constexpr Colour kHeadingColour = rgb(0x0F172A);
constexpr Colour kSecondaryColour = rgb(0x475569);
constexpr Colour kAccountFill = rgb(0xF5F5F5);
constexpr Colour kErrorFill = rgb(0xFFEBEE);
constexpr Colour kErrorBorder = rgb(0xEF5350);
constexpr Colour kErrorText = rgb(0xC62828);
constexpr Colour kSuccessColour = rgb(0x4CAF50);
constexpr Colour kSpinnerColour = rgb(0x2563EB);

// Much coarser than the frame interval: at 16 ms a frame, about 31 frames pass between two looks
// at the database and the files.
constexpr auto kPollInterval = 500ms;
constexpr auto kCloseAfterSuccess = 2s;
// Frames while something moves (spinner, countdown, the close after
// success); an idle window draws only on input.
constexpr auto kAnimationFrame = 16ms;

constexpr double kPi = 3.14159265358979323846;

// Puts the dialog back to Idle but leaves error, pending_tokens and the recorded pending sign-in
// alone. Callers may therefore set the error before or after it, and clear_pending_sign_in has to
// run separately: directly in some callers, at the end of the poll for the polling helpers.
void end_attempt(AuthDialog& dialog) {
  dialog.waiting = false;
  dialog.status = AuthDialogStatus::Idle;
  dialog.started_at.reset();
  dialog.last_poll_at.reset();
}

// Ends an attempt whose tokens arrived but could not be used. The text given here is what the user
// reads. It clears the pending sign-in itself because it runs from process_pending_tokens, outside
// the poll that would otherwise do so.
void fail_processing(AuthDialog& dialog, AuthDialogWindow& window, const std::string& error) {
  log_debug("Sign-in failed: Authentication failed in update loop - " + error);
  dialog.error = "Authentication failed: " + error;
  end_attempt(dialog);
  // The attempt is over: a link that arrives later belongs to no sign-in.
  clear_pending_sign_in();
  window.bring_to_front();
}

// Typing goes on even when the switch cannot be stored: the user has just
// signed in to use it.
void switch_typing_on_after_sign_in() {
  const auto change = get_hook_state().set_enabled(true, SharedHookState::SwitchSave::BestEffort);
  if (!change.saved)
    write_stderr_line("Warning: Failed to save config after enabling app: " + change.saved.error().full_message());
  // Only a real change of the switch asks for a sync here; start_cloud requests one in any case
  // once this returns.
  if (change.changed()) request_cloud_sync();
  request_menu_rebuild();
}

// The cloud triggers come in before typing is switched on, so the first
// expansion already knows them. A failed pull leaves typing as it was: the
// post-sign-in work of the next start catches up. Either way a sync follows
// at once, so what was added here while signed out goes up now.
void start_cloud(const std::string& id_token, const std::string& uid) {
  auto cloud = open_cloud_session(id_token, uid, TriggerReload::Yes);
  if (cloud && (*cloud)->pull_triggers()) switch_typing_on_after_sign_in();
  request_cloud_sync();
}

// Picks the refresh token in order of preference: the one from the link, then one fetched from the
// service, then none. A failed fetch and an empty answer are treated alike, so a missing refresh
// token does not fail the sign-in; the record is then built from the ID token alone.
Result<AuthToken> build_sign_in_record(const std::string& id_token, const std::string& link_refresh_token,
                                       const FirebaseUserInfo& user, const std::string& hardware_id) {
  if (!link_refresh_token.empty())
    return auth_token_from_user_info_with_refresh(id_token, link_refresh_token, user, hardware_id);
  // Fetched before the database is locked: the bridge keeps serving the
  // keyboard hook meanwhile, and the hook may need the database.
  if (auto fetched = fetch_refresh_token_blocking(id_token); fetched && !fetched->empty()) {
    SecretString refresh_token(std::move(*fetched));
    return auth_token_from_user_info_with_refresh(id_token, refresh_token.str(), user, hardware_id);
  }
  return auth_token_from_user_info(id_token, user, hardware_id);
}

// Shows success for a record found in the database, without validating, registering or storing
// again as process_pending_tokens does. Setting succeeded_at starts the countdown to closing, and
// setting waiting to false lets the end of the same poll clear the pending sign-in.
void take_stored_record_as_success(AuthDialog& dialog, AuthDialogWindow& window, const AuthToken& token) {
  write_stderr_line("AuthDialog: Detected new authentication token for " + token.email);
  dialog.status = AuthDialogStatus::SignedIn;
  dialog.email = token.email;
  dialog.uid = token.uid;
  dialog.waiting = false;
  dialog.error.reset();
  dialog.succeeded_at = dialog.now();
  dialog.last_poll_at.reset();
  dialog.had_token = true;
  window.bring_to_front();
}

// True when a stored, unexpired sign-in ended the wait.
bool poll_stored_record(AuthDialog& dialog, AuthDialogWindow& window) {
  std::optional<AuthToken> token;
  {
    // The lock covers only the load. It is released before the dialog is changed and the window
    // raised, so other users of the database do not wait for window calls.
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    if (!stored || !stored->has_value()) return false;
    token = std::move(**stored);
  }
  // An expired record does not end the wait; the step goes on to the hand-over files in the same
  // poll.
  if (is_expired(token->expires_at)) return false;
  take_stored_record_as_success(dialog, window, *token);
  return true;
}

// Shows the text of the error file as it stands and ends the attempt. It does not clear the
// pending sign-in, because poll_link_file runs right after it and still needs that record to
// accept a link.
void poll_error_file(AuthDialog& dialog, AuthDialogWindow& window) {
  auto text = take_handover_file(temp_folder() / kAuthErrorFileName);
  if (!text) return;
  dialog.error = std::move(*text);
  end_attempt(dialog);
  window.bring_to_front();
}

// Sorts an accepted link into one of two outcomes. An error link or an unreadable one ends the
// attempt with a message; a good one only stores its tokens and leaves waiting set. The error form
// is tried first, so a link that carries an error is never parsed for tokens.
void read_link(AuthDialog& dialog, AuthDialogWindow& window, const std::string& link) {
  if (auto auth_error = parse_auth_error_url(link)) {
    const auto& [code, message] = *auth_error;
    write_stderr_line("AuthDialog: Found error in deep link: " + code + " - " + message);
    log_debug("Sign-in failed: Deep link error - " + code + ": " + message);
    dialog.error = message;
    end_attempt(dialog);
    window.bring_to_front();
    return;
  }
  auto tokens = parse_auth_url(link);
  if (!tokens) {
    const std::string error = tokens.error().message();
    write_stderr_line("AuthDialog: Failed to parse deep link URL: " + error);
    log_debug("Sign-in failed: Failed to parse deep link URL - " + error);
    dialog.error = "Failed to parse authentication URL: " + error;
    end_attempt(dialog);
    window.bring_to_front();
    return;
  }
  write_stderr_line("AuthDialog: Parsed tokens from deep link, processing...");
  // Not processed here: auth_dialog_logic picks the tokens up at the start of the next frame, even
  // if poll_error_file has already ended the wait in this poll.
  dialog.pending_tokens = std::move(*tokens);
  window.bring_to_front();
}

// Checks a handed-over link in two stages before read_link sees it. A text without the right
// scheme is dropped and the wait goes on; a proper link without a valid pending sign-in ends the
// attempt with an error.
void poll_link_file(AuthDialog& dialog, AuthDialogWindow& window) {
  auto content = take_handover_file(deep_link_handover_path());
  if (!content) return;
  SecretString link(std::move(*content));
  // A refused text is never printed with its query: it may hold tokens.
  if (!has_deep_link_scheme(link.str())) {
    write_stderr_line("AuthDialog: Found deep link file directly: " + link_without_query(link.str()));
    return;
  }
  write_stderr_line("AuthDialog: Found deep link file directly: " + mask_deep_link_tokens(link.str()));
  // The window waits only after the user pressed "Sign In", which records
  // the pending sign-in; a link met after that has lapsed is refused.
  if (auto pending = require_pending_sign_in(); !pending) {
    dialog.error = pending.error().message();
    end_attempt(dialog);
    window.bring_to_front();
    return;
  }
  read_link(dialog, window, link.str());
}

}  // namespace

// The titles are more than decoration: bring_auth_window_to_front finds the window by these three
// texts, so a new title must be added there as well. The return after the switch covers a value
// outside the enum.
std::string_view auth_dialog_title(AuthDialogStatus status) {
  switch (status) {
    case AuthDialogStatus::Idle:
      return kSignInTitle;
    case AuthDialogStatus::SigningIn:
      return kSigningInTitle;
    case AuthDialogStatus::SignedIn:
      return kSignedInTitle;
  }
  return kSignInTitle;
}

// Builds the state before any window exists. The clock is passed in, so every timeout and delay
// reads its time through dialog.now().
AuthDialog prepare_auth_dialog_state(std::string hardware_id, float screen_width,
                                     std::function<AuthDialogTime()> clock) {
  AuthDialog dialog;
  dialog.clock = std::move(clock);
  dialog.hardware_id = std::move(hardware_id);
  dialog.version = kAppVersion;
  dialog.window_width = 500;
  // The window is 500 wide, so this leaves 20 at the right edge: on a screen 1920 wide the window
  // starts at 1400.
  dialog.window_x = screen_width - 520;
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  if (stored && stored->has_value() && !is_expired((*stored)->expires_at)) {
    // An unexpired stored sign-in is queued like tokens from a link. The first frame then
    // validates it and, if that works, shows success without the user pressing a button.
    dialog.pending_tokens = std::pair((*stored)->id_token, (*stored)->refresh_token);
    dialog.had_token = true;
  }
  return dialog;
}

// Starts an attempt from either button. Old hand-over files are cleared before the browser opens,
// so a link left from an earlier attempt cannot be taken for the answer to this one. The waiting
// state is set before the browser call and rolled back by hand if that call fails.
void start_sign_in(AuthDialog& dialog) {
  log_debug("User-initiated sign-in process started");
  clear_deep_link_files();
  {
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    dialog.had_token = stored && stored->has_value();
  }
  dialog.waiting = true;
  dialog.status = AuthDialogStatus::SigningIn;
  dialog.error.reset();
  dialog.started_at = dialog.now();
  // With no last poll recorded, the first waiting step polls at once instead of after 500 ms.
  dialog.last_poll_at.reset();

  Status opened = open_sign_in_page(dialog.hardware_id, dialog.version);
  if (opened) {
    log_debug("Sign-in browser opened successfully, waiting for authentication callback");
    return;
  }
  const std::string error = opened.error().message();
  // Shown in the window only: the address names this device.
  dialog.error = "Failed to open browser: " + error +
                 ". Please check your default browser settings or try opening this URL manually: " +
                 sign_in_page_url(dialog.hardware_id, dialog.version);
  log_debug("Sign-in failed: Failed to open browser - " + error);
  dialog.waiting = false;
  dialog.status = AuthDialogStatus::Idle;
  dialog.started_at.reset();
  clear_pending_sign_in();
}

// Takes the tokens through validation, the email check, device registration, storing and the cloud
// start, in that order. Each failure before the record is stored ends the attempt through
// fail_processing and leaves no new record behind. The calls block, so the window does not draw
// until they return.
void process_pending_tokens(AuthDialog& dialog, AuthDialogWindow& window) {
  if (!dialog.pending_tokens) return;
  SecretString id_token(std::move(dialog.pending_tokens->first));
  SecretString link_refresh_token(std::move(dialog.pending_tokens->second));
  // Emptied before the first request, so a failed attempt is not repeated with the same tokens on
  // every following frame.
  dialog.pending_tokens.reset();

  auto user = validate_token_and_get_user_blocking(id_token.str());
  if (!user) {
    log_debug("Sign-in failed: Token validation failed - " + user.error().full_message());
    return fail_processing(dialog, window, user.error().message());
  }
  if (!user->email) {
    log_debug("Sign-in failed: User account has no email address");
    return fail_processing(dialog, window,
                           "Account configuration error: no email address found. Please contact support.");
  }
  // Comes before the record is stored: a device the service refuses must not end up with a local
  // sign-in.
  if (auto registered = register_device_blocking(id_token.str(), dialog.hardware_id, dialog.version); !registered) {
    log_debug("Sign-in failed: Device registration failed - " + registered.error().full_message());
    return fail_processing(dialog, window, registered.error().message());
  }
  auto record = build_sign_in_record(id_token.str(), link_refresh_token.str(), *user, dialog.hardware_id);
  if (!record) return fail_processing(dialog, window, record.error().message());
  {
    auto db = get_database().lock();
    if (auto stored = store_auth_token(*db, *record); !stored) {
      log_debug("Sign-in failed: Failed to store token in database - " + stored.error().full_message());
      return fail_processing(dialog, window, stored.error().message());
    }
  }
  // The link is used up: the same link handed over again is refused.
  clear_pending_sign_in();

  // Only after the record is stored. Trouble in the cloud start is not reported back here, so the
  // sign-in still counts as successful.
  start_cloud(id_token.str(), user->uid);
  track_usage(id_token.str(), "sign_in");

  dialog.status = AuthDialogStatus::SignedIn;
  dialog.email = email_or_empty(*user);
  dialog.uid = user->uid;
  dialog.error.reset();
  dialog.succeeded_at = dialog.now();
  dialog.waiting = false;
  log_debug("Sign-in successful: User " + dialog.email + " (" + dialog.uid + ") signed in successfully");
  window.bring_to_front();
  dialog.started_at.reset();
  dialog.last_poll_at.reset();
}

// One step of the wait, run once a frame: the time limit first, then a poll if one is due. Because
// the limit returns early, a link that turns up after it is not read by this step.
void auth_dialog_waiting_step(AuthDialog& dialog, AuthDialogWindow& window) {
  if (!dialog.waiting || dialog.status != AuthDialogStatus::SigningIn) return;
  const AuthDialogTime now = dialog.now();
  if (dialog.started_at) {
    const auto elapsed = now - *dialog.started_at;
    // Once, about a second in: back in front of the browser just opened.
    if (elapsed > 1000ms && elapsed < 1100ms) window.bring_to_front();
    if (elapsed > kSignInTimeout) {
      log_debug("Sign-in failed: Authentication timed out after 120 seconds");
      dialog.error = "Authentication timed out. Please try again.";
      end_attempt(dialog);
      clear_pending_sign_in();
      window.set_title(kSignInTitle);
      return;
    }
  }
  if (!dialog.last_poll_at || now - *dialog.last_poll_at > kPollInterval) {
    dialog.last_poll_at = now;
    if (!poll_stored_record(dialog, window)) {
      // Both files in one poll: the error is shown and the link's tokens
      // are still taken, so the attempt can end well on the next frame.
      poll_error_file(dialog, window);
      // Must run before the clearing below, since it refuses a link when no pending sign-in is
      // recorded.
      poll_link_file(dialog, window);
    }
    // Ended by this poll with no tokens left to process: nothing may
    // complete this attempt any more.
    if (!dialog.waiting && !dialog.pending_tokens) clear_pending_sign_in();
  }
  // Keeps the frames coming. Without it a window that gets no input would stop drawing, and with
  // that stop polling and checking the time limit.
  window.request_repaint();
}

// Tokens go first. A success changes the status and a failure clears waiting, so the second test
// then skips the poll in the same frame.
void auth_dialog_logic(AuthDialog& dialog, AuthDialogWindow& window) {
  if (dialog.pending_tokens) process_pending_tokens(dialog, window);
  if (dialog.waiting && dialog.status == AuthDialogStatus::SigningIn) auth_dialog_waiting_step(dialog, window);
}

// Leaves dialog.error as it is; start_sign_in clears it when the next attempt begins.
void cancel_sign_in(AuthDialog& dialog, AuthDialogWindow& window) {
  end_attempt(dialog);
  window.set_title(kSignInTitle);
  // A link that the browser still returns after Cancel is not taken.
  clear_pending_sign_in();
}

// Estimates the height from the state and the length of the error, at 50 bytes a line rounded up
// and 20 points a line plus 70. An error of 120 bytes gives (120 + 49) / 50 = 3 lines, so 130 is
// added and an idle window becomes 370 high.
float auth_dialog_target_height(const AuthDialog& dialog) {
  float height = dialog.status == AuthDialogStatus::Idle ? 240.0f : 280.0f;
  if (dialog.error) {
    const size_t lines = (dialog.error->size() + 49) / 50;
    height += std::max(90.0f, static_cast<float>(lines) * 20.0f + 70.0f);
  }
  return height;
}

// Points along a three-quarter circle of radius 12.8 whose start turns by 2 radians a second, one
// full turn in about 3.14 seconds. Dividing by kSpinnerPoints - 1 puts the first point exactly on
// start and the last exactly on end.
std::array<ImVec2, kSpinnerPoints> spinner_arc_points(ImVec2 centre, double time_seconds) {
  const double start = std::fmod(2.0 * time_seconds, 2.0 * kPi);
  const double end = start + 1.5 * kPi;
  std::array<ImVec2, kSpinnerPoints> points{};
  for (int i = 0; i < kSpinnerPoints; ++i) {
    const double angle = start + (static_cast<double>(i) / (kSpinnerPoints - 1)) * (end - start);
    points[i] = ImVec2(centre.x + static_cast<float>(12.8 * std::cos(angle)),
                       centre.y + static_cast<float>(12.8 * std::sin(angle)));
  }
  return points;
}

// Fades linearly along the arc: segment 0 is opaque at 255, and segment 33 would be at 30 percent,
// 76 after truncation. The clamp keeps the cast in range for larger numbers.
uint8_t spinner_segment_alpha(int segment) {
  const double alpha = (1.0 - 0.7 * segment / 33.0) * 255.0;
  return static_cast<uint8_t>(std::clamp(alpha, 0.0, 255.0));
}

// Finds the window by its title, shows or restores it, and then joins the input queues of the
// threads involved for as long as it takes to raise it. Returns after a log line when no title
// matches.
void bring_auth_window_to_front() {
  HWND window = nullptr;
  for (const char* title : {kSignInTitle, kSigningInTitle, kSignedInTitle}) {
    window = FindWindowW(nullptr, to_wide(title).c_str());
    if (window) break;
  }
  if (!window) {
    write_stderr_line("AuthDialog: Could not find window by title");
    return;
  }
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  const DWORD current_thread = GetCurrentThreadId();
  const DWORD window_thread = GetWindowThreadProcessId(window, nullptr);
  HWND foreground = GetForegroundWindow();
  const DWORD foreground_thread = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
  // The system lets only the foreground's input queue raise a window.
  const bool attach_window = window_thread != 0 && window_thread != current_thread;
  // The third test avoids attaching to the same thread twice when the dialog's own thread already
  // holds the foreground.
  const bool attach_foreground =
      foreground_thread != 0 && foreground_thread != current_thread && foreground_thread != window_thread;
  if (attach_window) AttachThreadInput(current_thread, window_thread, TRUE);
  if (attach_foreground) AttachThreadInput(current_thread, foreground_thread, TRUE);
  BringWindowToTop(window);
  SetForegroundWindow(window);
  // Going topmost and straight back lifts the window above the others without leaving it pinned
  // there.
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  // Undone in reverse order and under the same conditions; a queue left attached would keep the
  // threads sharing their input state.
  if (attach_foreground) AttachThreadInput(current_thread, foreground_thread, FALSE);
  if (attach_window) AttachThreadInput(current_thread, window_thread, FALSE);
}

// ---- Drawing -------------------------------------------------------------------

namespace {

// Connects the dialog logic to the real window. It is rebuilt on every update, so it holds only
// references; the title last shown lives in the app, which outlasts the frame.
class NativeAuthWindow final : public AuthDialogWindow {
 public:
  NativeAuthWindow(WindowContext& window, std::string& shown_title) : window_(window), shown_title_(shown_title) {}
  void bring_to_front() override { bring_auth_window_to_front(); }
  void set_title(std::string_view title) override {
    // draw_auth_dialog sets the title every frame, so an unchanged one must not reach the system
    // each time.
    if (title == shown_title_) return;
    shown_title_ = std::string(title);
    SetWindowTextW(window_.native_window(), to_wide(shown_title_).c_str());
  }
  void request_repaint() override { window_.request_repaint_after(kAnimationFrame); }

 private:
  WindowContext& window_;
  std::string& shown_title_;
};

ImVec2 measure(float size, std::string_view s) {
  // Measured at the font's own size and without wrapping, so the result is the width of the text
  // on a single line.
  ImFont* font = theme_font(size);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size());
}

// Space before the next item on the same line, never negative.
void lead_space(float width) {
  ImGui::Dummy(ImVec2(std::max(0.0f, width), 0));
  ImGui::SameLine(0, 0);
}

// `focus`: the window has just opened; Enter or Space then starts the sign-in.
void draw_sign_in_buttons(AuthDialog& dialog, bool focus) {
  // Half of the row: two buttons of 100 and the gap of 12 make 212, so the row starts 106 left of
  // the middle. Both buttons start the same attempt.
  lead_space(ImGui::GetContentRegionAvail().x * 0.5f - 106);
  const bool sign_in = add_button(primary_button("Sign In"), ImVec2(100, 40), focus).clicked;
  ImGui::SameLine(0, 12);
  const bool sign_up = add_button(secondary_button("Sign Up"), ImVec2(100, 40)).clicked;
  if (sign_in || sign_up) start_sign_in(dialog);
}

void draw_sign_in_cancel_row(AuthDialog& dialog, AuthDialogWindow& window) {
  lead_space(ImGui::GetContentRegionAvail().x * 0.5f - 50);
  if (add_button(secondary_button("Cancel"), ImVec2(100, 40)).clicked) cancel_sign_in(dialog, window);
}

void draw_spinner() {
  lead_space(ImGui::GetContentRegionAvail().x * 0.5f - 16);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Reserves the 32 by 32 square in the layout; the lines below are painted straight into the draw
  // list and take up no space of their own.
  ImGui::Dummy(ImVec2(32, 32));
  const auto points = spinner_arc_points(ImVec2(origin.x + 16, origin.y + 16), ImGui::GetTime());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (int i = 0; i + 1 < kSpinnerPoints; ++i) {
    Colour colour = kSpinnerColour;
    colour.a = spinner_segment_alpha(i);
    draw->AddLine(points[i], points[i + 1], to_u32(colour), 3.0f);
  }
}

void draw_success_badge() {
  lead_space(ImGui::GetContentRegionAvail().x * 0.5f - 40);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(80, 80));
  const ImVec2 centre(origin.x + 40, origin.y + 40);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddCircleFilled(centre, 32, to_u32(kSuccessColour), 48);
  const ImVec2 check[] = {ImVec2(centre.x - 8, centre.y), ImVec2(centre.x - 2, centre.y + 6),
                          ImVec2(centre.x + 8, centre.y - 4)};
  draw->AddPolyline(check, 3, IM_COL32(255, 255, 255, 255), ImDrawFlags_None, 4.0f);
}

void draw_account_row(const AuthDialog& dialog) {
  // The two texts, the gap of 8 between them, 1 to spare, and 32 for twice the 16 handed to
  // centred_box.
  const float width = measure(13, "Account:").x + 8 + measure(14, dialog.email).x + 1 + 32;
  centred_box(width, kAccountFill, std::nullopt, 16, 8, [&](float) {
    text("Account:", 13, kSecondaryColour);
    ImGui::SameLine(0, 8);
    text(dialog.email, 14, kHeadingColour, true);
  });
}

constexpr const char* kWarningSign = "\xE2\x9A\xA0";

void draw_error_row(const std::string& error) {
  const float available = ImGui::GetContentRegionAvail().x;
  const float icon = measure(13, kWarningSign).x;
  // As wide as the message needs, counting 12 on each side and a border of 1 on each side, but no
  // wider than the window; longer text wraps instead.
  const float width = std::min(available, icon + 8 + measure(13, error).x + 24 + 2);
  centred_box(width, kErrorFill, Stroke{1, kErrorBorder}, 12, 0, [&](float inner) {
    text(kWarningSign, 13, kErrorText);
    ImGui::SameLine(0, 8);
    // The group starts to the right of the sign, so wrapped lines line up under the first word.
    // The wrap position is at least 40 past the cursor, even in a very narrow box.
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(40.0f, inner - icon - 8));
    text(error, 13, kErrorText);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  });
}

void draw_signing_in(AuthDialog& dialog, WindowContext& window, AuthDialogWindow& native) {
  window.request_repaint_after(kAnimationFrame);
  gap(16);
  centered_text("Waiting for the Nolmark Works sign-in page to respond...", 16, kHeadingColour);
  gap(16);
  draw_spinner();
  gap(16);
  if (dialog.started_at) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(dialog.now() - *dialog.started_at).count();
    if (elapsed >= 1) {
      // With a limit of 120 seconds, 30 elapsed shows 90 remaining. The floor of 0 covers the
      // clock passing the limit between this frame's logic and its drawing.
      const long long remaining = std::max<long long>(0, kSignInTimeout.count() - elapsed);
      centered_text("Waiting for " + std::to_string(elapsed) + " seconds... (" + std::to_string(remaining) +
                        " seconds remaining)",
                    12, kSecondaryColour);
    }
  }
  gap(20);
  draw_sign_in_cancel_row(dialog, native);
}

// Fits the window to auth_dialog_target_height after the body is drawn. Differences of up to 5 are
// ignored, so rounding does not cause a resize on every frame, and a client height of 0, as when
// minimised, is left alone.
void resize_for_state(const AuthDialog& dialog, WindowContext& window) {
  RECT client{};
  if (!GetClientRect(window.native_window(), &client)) return;
  const float current = static_cast<float>(client.bottom - client.top);
  const float target = auth_dialog_target_height(dialog);
  if (current <= 0 || std::fabs(current - target) <= 5) return;
  window.set_inner_size(ImVec2(dialog.window_width, target));
  // The bottom edge stays 100 points above the screen's bottom.
  const ImVec2 screen = primary_screen_size();
  SetWindowPos(window.native_window(), nullptr, static_cast<int>(dialog.window_x),
               static_cast<int>(screen.y - target - 100), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void draw_auth_dialog_body(AuthDialog& dialog, WindowContext& window, AuthDialogWindow& native) {
  if (dialog.status == AuthDialogStatus::SigningIn) {
    gap(8);
  } else {
    gap(4);
    centered_text(dialog.status == AuthDialogStatus::SignedIn ? "Success! Signed into Brevora" : "Sign In to Brevora",
                  24, kHeadingColour, true);
    gap(12);
  }
  // Checked before the switch, so the closing frame draws no body. The SignedIn case below keeps
  // asking for frames, which is what brings control back here once the two seconds are over.
  if (dialog.succeeded_at && dialog.now() - *dialog.succeeded_at > kCloseAfterSuccess) {
    window.close();
    return;
  }
  switch (dialog.status) {
    case AuthDialogStatus::Idle:
      centered_text("Sign in with your Nolmark Works account to sync your triggers across devices.", 14,
                    kSecondaryColour);
      gap(16);
      // Only the first frame passes the focus; asking on every frame would pull it back from
      // wherever the user moved it.
      draw_sign_in_buttons(dialog, window.frame_number() == 0);
      gap(12);
      break;
    case AuthDialogStatus::SigningIn:
      draw_signing_in(dialog, window, native);
      break;
    case AuthDialogStatus::SignedIn:
      gap(20);
      window.request_repaint_after(kAnimationFrame);
      draw_success_badge();
      gap(24);
      draw_account_row(dialog);
      break;
  }
  if (dialog.error) {
    gap(16);
    draw_error_row(*dialog.error);
    gap(8);
  }
  resize_for_state(dialog, window);
}

void draw_auth_dialog(AuthDialog& dialog, WindowContext& window, AuthDialogWindow& native) {
  native.set_title(auth_dialog_title(dialog.status));
  begin_central_panel();
  // The frame's inner margin of 24: the panel's own 8 and 16 more.
  ImGui::SetCursorPos(ImVec2(24, 24));
  const ImVec2 region = ImGui::GetContentRegionAvail();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // The child is kept at least 1 by 1, because ImGui reads a size of 0 as "use the remaining
  // space" and a negative one as a distance from the edge.
  ImGui::BeginChild("##auth_frame", ImVec2(std::max(1.0f, region.x - 16), std::max(1.0f, region.y - 16)), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  draw_auth_dialog_body(dialog, window, native);
  // Needed on every frame, also when the body returned early to close the window: ImGui requires
  // each BeginChild and PushStyleVar to be matched.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  end_central_panel();
}

}  // namespace

void AuthDialogApp::update(WindowContext& window) {
  NativeAuthWindow native(window, shown_title_);
  Visuals visuals = themed_visuals();
  visuals.panel_fill = kPageBackground;
  set_visuals(visuals);
  // The logic runs before the drawing, so a change of state made in this frame is already visible
  // in it.
  auth_dialog_logic(state_, native);
  draw_auth_dialog(state_, window, native);
}

std::unique_ptr<AuthDialogApp> auth_dialog_app_creator(WindowContext&, const AuthDialog& prepared) {
  apply_theme();
  return std::make_unique<AuthDialogApp>(prepared);
}

Status run_auth_dialog(const AuthDialog& prepared) {
  // Opens at 240, the height auth_dialog_target_height gives for an idle dialog without an error.
  const WindowOptions options = tray_window_options(kSignInTitle, ImVec2(500, 240), false);
  Status ran = run_window(options, [&](WindowContext& window) -> std::unique_ptr<WindowApp> {
    return auth_dialog_app_creator(window, prepared);
  });
  if (!ran) return std::move(ran).error().wrap("Failed to run auth dialog");
  return success();
}

// The one menu entry behind both "Sign in" and "Sign out". Anything but a signed-out session is
// signed out at once; otherwise it registers the window, prepares the state and stays in
// run_auth_dialog until the window closes.
bool run_sign_in_out_command(std::function<AuthDialogTime()> clock) {
  // A stored sign-in that the service cannot renew right now is still the
  // user's: the entry says "Sign out", and sign-out resets all the same.
  if (refresh_session_if_needed() != SessionState::SignedOut) {
    sign_out();
    request_menu_rebuild();
    return false;
  }
  // One sign-in window at a time: two would race for the same hand-over files.
  std::optional<uint32_t> registration = register_window(WindowKind::AuthDialog);
  if (!registration) {
    show_toast("The Sign In window is already open. Please close it first.", false);
    return false;
  }
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) {
    // From the registration on, each way out has to release it, or the next try would be told that
    // a window is still open.
    unregister_window(*registration);
    write_stderr_line("Failed to show auth dialog: " + hardware_id.error().full_message());
    return false;
  }
  clear_deep_link_files();
  const AuthDialog prepared =
      prepare_auth_dialog_state(std::move(*hardware_id), primary_screen_size().x, std::move(clock));
  Status ran = run_auth_dialog(prepared);
  // Released before the result is looked at, so a window that failed to run gives up its place
  // too.
  unregister_window(*registration);
  // Closing the window ends its attempt: a link the browser returns later
  // is refused by the main loop.
  clear_pending_sign_in();
  if (!ran) {
    write_stderr_line("Failed to show auth dialog: " + ran.error().full_message());
    return false;
  }
  request_menu_rebuild();
  return false;
}

}  // namespace brevora
