/*
 * Checks typed PINs, stores them, and draws the windows that ask for them. Each click function
 * tests the entries in order and stops at the first problem with a message; on success it moves to
 * the next stage or sets the close flag. The PinWindow template wraps the pages: it draws one per
 * frame, grows the window when the content needs it and closes it when the flag is set. Resets
 * that delete sensitive triggers share one transaction helper. The show and run functions at the
 * end open the windows and return when they have closed.
 */
#include "pin_windows.h"

#include <imgui.h>
#include <sqlite3.h>

#include <cmath>

#include "encryption.h"
#include "hook.h"
#include "pin_service.h"
#include "text.h"
#include "text_field.h"
#include "ui_theme.h"
#include "window_host.h"

namespace brevora {
namespace {

constexpr Colour kRed = rgb(0xFF0000);
constexpr Colour kDarkRed = rgb(0x8B0000);
constexpr int kBusyTimeoutMs = 5000;

// Counts decoded characters rather than bytes, so "éééé" counts as 4 although it takes 8 bytes in
// UTF-8. The loop ends only because decode_utf8 moves pos forward on each call.
size_t character_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) (void)decode_utf8(text, pos);
  return count;
}

void show(PinWindowState& app, std::string message) {
  app.message = std::move(message);
  app.show_message = true;
}

// Called when a step succeeds but the window stays open, so that an old error does not show on the
// next page.
void hide_message(PinWindowState& app) {
  app.show_message = false;
  app.message.clear();
}

// The first problem of a new PIN and its confirmation, as the setup and
// reset windows word them: empty, then mismatch, then length.
std::optional<std::string> new_pin_problem(const std::string& pin, const std::string& confirmation,
                                           const char* empty_message) {
  // The order decides which message wins: "12" with "13" is reported as a mismatch, and "12" typed
  // twice as too short. No value means that the PIN can be stored.
  if (pin.empty()) return empty_message;
  if (pin != confirmation) return "PINs do not match";
  if (character_count(pin) < kMinimumPinLength) return "PIN must be at least 4 characters";
  return std::nullopt;
}

// Works for each app type that has both of these fields. The setup app calls its first field pin,
// so its click function clears the two by hand.
template <typename App>
void wipe_pins(App& app) {
  secure_clear(app.new_pin);
  secure_clear(app.confirm_pin);
}

// What went wrong in deleting the sensitive triggers and storing the new
// PIN together. Both happen in one transaction: a PIN that cannot be stored
// must not cost the user the triggers it was meant to protect.
struct ResetFailure {
  // Tells the callers which step to name in their message. It is also true when the transaction
  // could not begin.
  bool in_delete = false;
  Error error;
};

// No value means that both steps were committed. The caller provides a connection that it has
// locked or that it alone owns.
std::optional<ResetFailure> delete_sensitive_and_store_pin(Connection& db, std::string_view pin) {
  // The early returns below leave without a commit and count on the transaction's destructor to
  // undo the delete.
  auto transaction = Transaction::begin(db);
  if (!transaction) return ResetFailure{true, std::move(transaction).error()};
  if (auto deleted = db.execute("DELETE FROM mappings WHERE is_sensitive = 1"); !deleted)
    return ResetFailure{true, std::move(deleted).error()};
  if (auto stored = store_pin(db, pin); !stored) return ResetFailure{false, std::move(stored).error()};
  // A failed commit is reported as a failure to store the PIN, although it loses the delete as
  // well.
  if (auto committed = transaction->commit(); !committed) return ResetFailure{false, std::move(committed).error()};
  return std::nullopt;
}

Result<std::unique_ptr<Connection>> open_own_connection(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, rather than a new empty database that
  // would take the PIN.
  const int opened = sqlite3_open_v2(to_utf8(path.wstring()).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Wrapped before the result is checked, because SQLite normally gives back a handle even when
  // opening fails. That handle needs an owner and carries the error text; it is null only when
  // memory ran out.
  auto connection = std::make_unique<Connection>(raw);
  if (opened != SQLITE_OK) return Error(raw ? sqlite3_errmsg(raw) : "out of memory");
  // Another connection may hold the database locked. SQLite then keeps trying for up to 5000 ms
  // before it reports that the database is busy.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return connection;
}

}  // namespace

// ---- PIN Setup ---------------------------------------------------------------------

void click_set_pin(PinSetupApp& app, const DatabaseHandle& db) {
  // show returns nothing, so "return show" reports and leaves in one statement. The entries stay
  // in their fields after a failure, so the user can correct them and press again.
  if (app.pin.empty()) return show(app, "Please enter a PIN");
  if (app.pin != app.confirm_pin) return show(app, "PINs do not match");
  if (character_count(app.pin) < kMinimumPinLength) return show(app, "PIN must be at least 4 characters");
  // set_pin takes the handle itself, so no lock is held here. store_pin, used by the resets, works
  // on a connection that is already locked or owned.
  if (auto stored = set_pin(db, app.pin); !stored)
    return show(app, "Failed to set PIN: " + stored.error().full_message());
  secure_clear(app.pin);
  secure_clear(app.confirm_pin);
  app.close = true;
}

// ---- PIN Reset ---------------------------------------------------------------------

void click_verify_current_pin(PinResetApp& app, const DatabaseHandle& db) {
  if (app.current_pin.empty()) return show(app, "Please enter your current PIN");
  // The result has two layers: an error means that the check could not be made, and a false value
  // means that the PIN was wrong.
  auto verified = verify_pin(db, app.current_pin);
  if (!verified) return show(app, "Error: " + verified.error().full_message());
  if (!*verified) return show(app, "Invalid PIN");
  hide_message(app);
  app.stage = PinResetStage::SetNewPin;
}

// Only turns to the other page. Nothing is deleted until that page's own button is pressed with a
// valid new PIN.
void click_forgot_pin(PinResetApp& app) { app.stage = PinResetStage::ResetAndDelete; }

void click_set_new_pin(PinResetApp& app, const DatabaseHandle& db) {
  // click_verify_current_pin is what leads to this stage, so the test keeps a new PIN from being
  // stored before the current one has been confirmed.
  if (app.stage != PinResetStage::SetNewPin) return;
  if (auto problem = new_pin_problem(app.new_pin, app.confirm_pin, "Please enter a new PIN"))
    return show(app, *problem);
  // store_pin needs a bare connection, so the lock is taken here. It lasts until the function
  // returns.
  auto lock = db.lock();
  if (auto stored = store_pin(*lock, app.new_pin); !stored)
    return show(app, "Failed to reset PIN: " + stored.error().full_message());
  secure_clear(app.current_pin);
  wipe_pins(app);
  app.close = true;
}

// Does its work over a separate connection opened from the path, not over the shared handle. The
// entries are checked before the path is asked for, so a typing mistake never touches the
// database. Each later failure leaves the window open for another try.
void click_reset_and_delete(PinResetApp& app, const DatabasePathSource& database_path) {
  if (app.stage != PinResetStage::ResetAndDelete) return;
  if (auto problem = new_pin_problem(app.new_pin, app.confirm_pin, "Please enter a new PIN"))
    return show(app, *problem);
  auto path = database_path();
  if (!path) return show(app, "Failed to get database path: " + path.error().full_message());
  auto connection = open_own_connection(*path);
  if (!connection) return show(app, "Failed to connect to database: " + connection.error().full_message());
  // The first star opens the result and the second the unique_ptr; the connection itself stays
  // owned here and goes away on return.
  if (auto failure = delete_sensitive_and_store_pin(**connection, app.new_pin)) {
    const char* what = failure->in_delete ? "Failed to delete sensitive mappings: " : "Failed to set PIN: ";
    return show(app, what + failure->error.full_message());
  }
  wipe_pins(app);
  app.close = true;
}

// ---- Change PIN --------------------------------------------------------------------

void click_change_pin(ChangePinApp& app, const DatabaseHandle& db) {
  // The checks are written out because this window words the mismatch differently from
  // new_pin_problem. All tests on the typed text come before the database is asked.
  if (app.current_pin.empty()) return show(app, "Please enter your current PIN");
  if (app.new_pin.empty()) return show(app, "Please enter a new PIN");
  if (app.new_pin != app.confirm_pin) return show(app, "New PINs do not match");
  if (character_count(app.new_pin) < kMinimumPinLength) return show(app, "PIN must be at least 4 characters");
  // Compares the typed texts before the current PIN is verified. Typing "4321" into all three
  // fields gives this message even if "4321" is not the current PIN.
  if (app.new_pin == app.current_pin) return show(app, "New PIN must be different from current PIN");
  auto verified = verify_pin(db, app.current_pin);
  if (!verified) return show(app, "Error verifying current PIN: " + verified.error().full_message());
  if (!*verified) return show(app, "Current PIN is incorrect");
  if (auto stored = set_pin(db, app.new_pin); !stored)
    return show(app, "Failed to change PIN: " + stored.error().full_message());
  secure_clear(app.current_pin);
  wipe_pins(app);
  app.close = true;
}

// ---- Reset PIN (tray) --------------------------------------------------------------

void click_continue(ConfirmPinResetApp& app) {
  // Checks and moves on without touching the database. The new PIN waits in the app until
  // click_reset_pin stores it two pages later.
  if (app.stage != ConfirmPinResetStage::EnterNewPin) return;
  if (auto problem = new_pin_problem(app.new_pin, app.confirm_pin, "Please enter a new PIN"))
    return show(app, *problem);
  hide_message(app);
  app.stage = ConfirmPinResetStage::Confirm;
}

void click_yes_reset(ConfirmPinResetApp& app) {
  // A call in another stage is ignored, so the final page can be reached only from the
  // confirmation page.
  if (app.stage == ConfirmPinResetStage::Confirm) app.stage = ConfirmPinResetStage::FinalConfirmation;
}

void click_reset_pin(ConfirmPinResetApp& app, const DatabaseHandle& db, const std::function<void()>& reload) {
  if (app.stage != ConfirmPinResetStage::FinalConfirmation) return;
  // The match is exact: "reset" or "RESET" with a trailing space is refused.
  if (app.typed_confirmation != "RESET") return show(app, "Please type 'RESET' exactly to confirm");
  std::optional<ResetFailure> failure;
  {
    // The inner block gives the lock back before reload runs, so a reload that reads the database
    // does not have to wait for this function.
    auto lock = db.lock();
    failure = delete_sensitive_and_store_pin(*lock, app.new_pin);
  }
  if (failure) {
    const char* what = failure->in_delete ? "Failed to delete sensitive mappings" : "Failed to set new PIN";
    // The failed step is put as a layer between this prefix and the database error, so the message
    // names both the step and its cause.
    return show(app, "Failed to reset PIN: " + Error(what, failure->error).full_message());
  }
  // Runs only after the commit, so what it reads no longer contains the deleted triggers. After a
  // failure it is not called, since nothing has changed.
  reload();
  wipe_pins(app);
  app.close = true;
}

// ---- Drawing -----------------------------------------------------------------------

namespace {

void label(std::string_view line, std::optional<Colour> colour = std::nullopt) {
  centered_text(line, kTextStyles.body, colour);
}

void heading(std::string_view line) { centered_text(line, kTextStyles.heading); }

enum class Focus { None, WhenEmpty, Now };

// A centred caption and its masked field; `focus` gives the field the
// keyboard now, or while it is empty and nothing else takes keys.
void pin_field(const char* caption, const char* id, std::string& value, float width, Focus focus = Focus::None) {
  label(caption);
  center_next_item(width);
  // The toolkit gives the focus to the next widget, so this must come right before the input. The
  // test for an active item keeps an empty field from taking the keyboard away from another one in
  // which the user is typing.
  if (focus == Focus::Now || (focus == Focus::WhenEmpty && value.empty() && !ImGui::IsAnyItemActive()))
    ImGui::SetKeyboardFocusHere();
  input_secret(id, value, width);
}

void message_line(const PinWindowState& app) {
  if (app.show_message) label(app.message, kRed);
}

void separator_block() {
  gap(20);
  ImGui::Separator();
  gap(10);
}

// Two buttons side by side, centred as a pair.
template <typename First, typename Second>
void button_row(float width, First first, Second second) {
  // The width should be both buttons plus the gap of 8: two buttons of 100 make 208, and 120 with
  // 100 makes 228. Another button size needs another width, or the pair sits off centre.
  center_next_item(width);
  first();
  ImGui::SameLine(0, 8);
  second();
}

constexpr float kThemedField = 200;
constexpr float kPlainField = 120;

// The frame every PIN window draws its page in: its look, the central
// panel, and closing once a button has set the close flag.
template <typename App>
class PinWindow : public WindowApp {
 public:
  // The look is passed as a function, not a value, because update calls it again for each frame.
  PinWindow(DatabaseHandle db, Visuals (*visuals)()) : db_(std::move(db)), visuals_(visuals) {}
  void update(WindowContext& window) final {
    set_visuals(visuals_());
    begin_central_panel();
    draw();
    // A message line can push the buttons past the window's bottom: the
    // window then grows to hold them (it never shrinks under the user).
    const float needed = std::ceil(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y +
                                   ImGui::GetStyle().WindowPadding.y);
    // The needed height is measured before this call, while the cursor still belongs to the panel.
    end_central_panel();
    const ImVec2 shown = ImGui::GetIO().DisplaySize;
    // A zero height, as for a minimised window, is skipped. With the cursor at 318.2 and spacing
    // and padding both 8, needed is 319, so a window 300 high grows to 319. The next frame
    // compares 319 with 319.5 and leaves it alone; the half point keeps rounding from causing
    // endless resizes.
    if (shown.y > 0 && needed > shown.y + 0.5f) {
      window.set_inner_size(ImVec2(shown.x, needed));
      // Asks for another frame, so the page is drawn at the new size without waiting for input.
      window.request_repaint();
    }
    // Tested after the panel has ended, so the frame in which a button set the flag is still
    // completed.
    if (app_.close) window.close();
  }

 protected:
  virtual void draw() = 0;

  // Focus::Now on the first frame of each page (`page` tells them apart), so
  // the keys typed when the window or page comes up land in its first field.
  Focus first_field_focus(int page) {
    // The remembered page starts at -1, so page 0 gets Now on its first frame and None afterwards.
    // Moving on to page 1 gives Now once more. Pages of one window therefore need different
    // numbers.
    if (page == focused_page_) return Focus::None;
    focused_page_ = page;
    return Focus::Now;
  }

  void cancel(ImVec2 size = {100, 40}) {
    if (add_button(cancel_button(), size).clicked) app_.close = true;
  }

  // How the themed pages open: the heading, then the line asking for PINs.
  void themed_page_top(std::string_view title, std::string_view prompt) {
    heading(title);
    gap(20);
    label(prompt);
    gap(10);
  }

  // How a page closes: the message line, then its button and Cancel side by
  // side. The switches' themed windows put Cancel second, the tray's first.
  template <typename Click>
  void themed_page_end(float row_width, const ThemedButton& button, ImVec2 size, Click on_click) {
    // Drawn before the buttons, so a message set by a click in this frame appears in the next one.
    message_line(app_);
    gap(20);
    button_row(row_width, clicks(button, size, on_click), [&] { cancel(); });
  }
  template <typename Click>
  void plain_page_end(float row_width, const ThemedButton& button, ImVec2 size, Click on_click) {
    message_line(app_);
    gap(12);
    button_row(
        row_width, [&] { cancel(); }, clicks(button, size, on_click));
  }

  App app_;
  DatabaseHandle db_;

 private:
  template <typename Click>
  static auto clicks(const ThemedButton& button, ImVec2 size, Click& on_click) {
    // Holds references to the caller's button and action. That works because button_row calls it
    // before the page-end call returns; it must not be kept for later.
    return [&button, size, &on_click] {
      if (add_button(button, size).clicked) on_click();
    };
  }

  Visuals (*visuals_)();
  int focused_page_ = -1;
};

class PinSetupWindow final : public PinWindow<PinSetupApp> {
 public:
  explicit PinSetupWindow(DatabaseHandle db) : PinWindow(std::move(db), themed_visuals) {}

 private:
  void draw() override {
    themed_page_top("🔐 PIN Setup", "Set up a PIN to protect access to sensitive triggers:");
    pin_field("PIN:", "##pin", app_.pin, kThemedField, first_field_focus(0));
    pin_field("Confirm PIN:", "##confirm", app_.confirm_pin, kThemedField);
    themed_page_end(208, primary_button("Set PIN"), ImVec2(100, 40), [&] { click_set_pin(app_, db_); });
  }
};

class PinResetWindow final : public PinWindow<PinResetApp> {
 public:
  explicit PinResetWindow(DatabaseHandle db) : PinWindow(std::move(db), themed_visuals) {}

 private:
  void draw() override {
    // The stage is read once per frame. A click that changes it lets the rest of the old page
    // finish, and the new page starts with the next frame.
    switch (app_.stage) {
      case PinResetStage::VerifyCurrentPin:
        return draw_verify();
      case PinResetStage::SetNewPin:
        return draw_new_pin();
      case PinResetStage::ResetAndDelete:
        return draw_forgot();
    }
  }

  void draw_verify() {
    themed_page_top("🔐 Verify Current PIN", "Enter your current PIN to set a new one:");
    pin_field("Current PIN:", "##current", app_.current_pin, kThemedField, first_field_focus(0));
    themed_page_end(208, primary_button("Verify"), ImVec2(100, 40), [&] { click_verify_current_pin(app_, db_); });
    separator_block();
    label("Forgot your PIN?");
    label("You can reset it, but all sensitive triggers will be deleted.");
    gap(10);
    center_next_item(250);
    if (add_button(danger_button("Reset PIN (Delete Sensitive Triggers)"), ImVec2(250, 40)).clicked)
      click_forgot_pin(app_);
  }

  void draw_new_pin() {
    themed_page_top("🔐 Set New PIN", "Enter your new PIN:");
    new_pin_fields(1);
    themed_page_end(228, primary_button("Set New PIN"), ImVec2(120, 40), [&] { click_set_new_pin(app_, db_); });
  }

  // Both pages that ask for a new PIN draw the same two fields on the same strings. The page
  // number differs, so each page puts the focus in its first field when it comes up.
  void new_pin_fields(int page) {
    pin_field("New PIN:", "##new", app_.new_pin, kThemedField, first_field_focus(page));
    pin_field("Confirm New PIN:", "##confirm", app_.confirm_pin, kThemedField);
  }

  // The button at the end passes no database handle: its click function finds the database through
  // its default path source.
  void draw_forgot() {
    heading("⚠️ Reset PIN and Delete Sensitive Triggers");
    gap(20);
    label("WARNING: This will delete ALL sensitive triggers!", kRed);
    gap(10);
    label("Are you sure you want to:");
    label("• Delete all sensitive triggers");
    label("• Set a new PIN");
    gap(20);
    label("Enter your new PIN:");
    gap(10);
    new_pin_fields(2);
    // The long label does not fit 100 points; the button keeps the width
    // its text needs.
    themed_page_end(420, danger_button("Reset PIN and Delete Sensitive Triggers"), ImVec2(100, 40),
                    [&] { click_reset_and_delete(app_); });
    separator_block();
    label("Alternative: Use Command Line");
    label("You can also reset your PIN using the command line:");
    label("1. Close this dialog and the main application");
    label("2. Open Command Prompt");
    label("3. Run: brevora.exe --pin-reset");
    label("4. Follow the prompts to reset your PIN");
  }
};

class ChangePinWindow final : public PinWindow<ChangePinApp> {
 public:
  explicit ChangePinWindow(DatabaseHandle db) : PinWindow(std::move(db), light_visuals) {}

 private:
  void draw() override {
    heading("🔐 Change PIN");
    gap(10);
    label("Enter your current PIN and new PIN:");
    gap(8);
    // While this field is empty it takes the keyboard back whenever no item is active, for
    // instance after a click on the background. Once it holds a character, the focus stays where
    // the user puts it.
    pin_field("Current PIN:", "##current", app_.current_pin, kPlainField, Focus::WhenEmpty);
    gap(6);
    pin_field("New PIN:", "##new", app_.new_pin, kPlainField);
    gap(6);
    pin_field("Confirm New PIN:", "##confirm", app_.confirm_pin, kPlainField);
    plain_page_end(228, primary_button("Change PIN"), ImVec2(120, 40), [&] { click_change_pin(app_, db_); });
  }
};

class ConfirmPinResetWindow final : public PinWindow<ConfirmPinResetApp> {
 public:
  ConfirmPinResetWindow(DatabaseHandle db, bool has_sensitive) : PinWindow(std::move(db), light_visuals) {
    // Fixed for the life of the window and used for wording alone. The delete runs either way and
    // simply matches no rows when there are no sensitive triggers.
    app_.has_sensitive_triggers = has_sensitive;
  }

 private:
  void draw() override {
    switch (app_.stage) {
      case ConfirmPinResetStage::EnterNewPin:
        return draw_new_pin();
      case ConfirmPinResetStage::Confirm:
        return draw_confirm();
      case ConfirmPinResetStage::FinalConfirmation:
        return draw_final();
    }
  }

  void draw_new_pin() {
    heading("🔐 Reset PIN");
    gap(10);
    if (app_.has_sensitive_triggers) {
      label("⚠️ Warning: This will delete ALL sensitive triggers!", kDarkRed);
      gap(8);
    }
    label("Enter a new PIN to replace the current one:");
    gap(8);
    pin_field("New PIN:", "##new", app_.new_pin, kPlainField, Focus::WhenEmpty);
    gap(6);
    pin_field("Confirm New PIN:", "##confirm", app_.confirm_pin, kPlainField);
    plain_page_end(208, primary_button("Continue"), ImVec2(100, 40), [&] { click_continue(app_); });
  }

  void draw_confirm() {
    heading("⚠️ Confirm PIN Reset");
    gap(10);
    label("This action will:", kRed);
    if (app_.has_sensitive_triggers) label("• Delete ALL sensitive triggers permanently", kRed);
    label("• Replace your current PIN with the new one", kRed);
    label("• Cannot be undone", kRed);
    gap(10);
    label("Are you absolutely sure you want to continue?");
    gap(12);
    // Cancel sets the close flag, so it ends the whole reset instead of going back to the first
    // page.
    button_row(
        220,
        [&] {
          cancel({0, 0});
        },
        [&] {
          if (add_button(primary_button("Yes, Reset PIN")).clicked) click_yes_reset(app_);
        });
  }

  void draw_final() {
    heading("🚨 Final Confirmation");
    gap(10);
    label("LAST CHANCE!", kRed);
    gap(8);
    label(app_.has_sensitive_triggers ? "Type 'RESET' to confirm deletion of all sensitive triggers:"
                                      : "Type 'RESET' to confirm PIN reset:");
    gap(8);
    center_next_item(kPlainField);
    ImGui::SetNextItemWidth(kPlainField);
    // Asks for the focus once, when the page comes up. The earlier pages use Focus::WhenEmpty and
    // do not touch the remembered page, so the number only has to differ from -1.
    if (first_field_focus(2) == Focus::Now) ImGui::SetKeyboardFocusHere();
    input_text("##typed", app_.typed_confirmation);
    // The reload callback is handed in here, which leaves the click function free of a fixed
    // reload and able to run with another one.
    plain_page_end(228, danger_button("RESET PIN"), ImVec2(120, 40),
                   [&] { click_reset_pin(app_, db_, reload_triggers); });
  }
};

WindowOptions switch_window(const char* title, ImVec2 size) {
  WindowOptions options;
  options.title = title;
  options.inner_size = size;
  // This limits the user, not the program: update still asks for a greater height when a message
  // does not fit.
  options.resizable = false;
  options.icon = load_window_icon();
  return options;
}

// The given text becomes the outer message and the window's own error its cause, so each caller
// supplies only its wording.
Status run(const WindowOptions& options, const char* failure, const WindowAppFactory& make_app) {
  if (Status ran = run_window(options, make_app); !ran) return Error(failure, std::move(ran).error());
  return success();
}

}  // namespace

std::unique_ptr<WindowApp> make_pin_setup_app(WindowContext&, DatabaseHandle db) {
  // Applied in the creation callback, before the first frame is drawn with themed_visuals.
  apply_theme();
  return std::make_unique<PinSetupWindow>(std::move(db));
}

std::unique_ptr<WindowApp> make_pin_reset_app(WindowContext&, DatabaseHandle db) {
  apply_theme();
  return std::make_unique<PinResetWindow>(std::move(db));
}

// Leaves out apply_theme, unlike the two functions above, because this window draws with
// light_visuals.
std::unique_ptr<WindowApp> make_change_pin_app(WindowContext&, DatabaseHandle db) {
  return std::make_unique<ChangePinWindow>(std::move(db));
}

std::unique_ptr<WindowApp> make_confirm_pin_reset_app(WindowContext&, DatabaseHandle db, bool has_sensitive) {
  return std::make_unique<ConfirmPinResetWindow>(std::move(db), has_sensitive);
}

Status show_pin_setup_window() {
  DatabaseHandle db = get_database();
  // The lambda captures the local handle by reference, which holds because run returns only after
  // the window is done. The window gets its own copy.
  return run(switch_window("PIN Setup", ImVec2(400, 300)), "Failed to run PIN setup dialog",
             [&](WindowContext& window) { return make_pin_setup_app(window, db); });
}

Status show_pin_reset_window() {
  DatabaseHandle db = get_database();
  return run(switch_window("PIN Reset", ImVec2(500, 400)), "Failed to run PIN reset dialog",
             [&](WindowContext& window) { return make_pin_reset_app(window, db); });
}

Status show_change_pin_window() {
  DatabaseHandle db = get_database();
  return run(tray_window_options("Change PIN", ImVec2(500, 280), false), "Failed to run change PIN dialog",
             [&](WindowContext& window) { return make_change_pin_app(window, db); });
}

// The flag is the caller's finding from before the window opened; it is not looked up again while
// the window is up.
Status show_confirm_pin_reset_window(bool has_sensitive_triggers) {
  DatabaseHandle db = get_database();
  return run(tray_window_options("Reset PIN", ImVec2(500, 300), false), "Failed to run reset PIN dialog",
             [&](WindowContext& window) { return make_confirm_pin_reset_app(window, db, has_sensitive_triggers); });
}

Status run_pin_setup_switch() {
  auto pin_set = is_pin_set(get_database());
  // A failed check is treated as if a PIN were set. The reset window asks for the current PIN
  // first, while the setup window would replace an existing PIN without asking.
  if (!pin_set || *pin_set) return show_pin_reset_window();
  return show_pin_setup_window();
}

// Opens the reset window without looking whether a PIN is set.
Status run_pin_reset_switch() { return show_pin_reset_window(); }

}  // namespace brevora
