// The four small windows that manage the PIN outside the triggers editor:
// "PIN Setup" and "PIN Reset" (command-line switches), "Change PIN" and
// "Reset PIN" (the tray). Each window's state and what its buttons do are
// kept apart from the drawing; a button's function leaves either a message
// to show or the close flag set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "database.h"
#include "result.h"
#include "window_host.h"

namespace brevora {

inline constexpr size_t kMinimumPinLength = 4;

// What every PIN window shares: the line shown beneath its fields and
// whether a button has finished with the window.
struct PinWindowState {
  std::string message;
  bool show_message = false;
  bool close = false;
};

struct PinSetupApp : PinWindowState {
  std::string pin;
  std::string confirm_pin;
};

// "PIN Reset" starts by checking the current PIN; a forgotten PIN goes
// straight to the stage that deletes the sensitive triggers, with no way back.
enum class PinResetStage : uint8_t { VerifyCurrentPin, SetNewPin, ResetAndDelete };

struct PinResetApp : PinWindowState {
  std::string current_pin;
  std::string new_pin;
  std::string confirm_pin;
  PinResetStage stage = PinResetStage::VerifyCurrentPin;
};

struct ChangePinApp : PinWindowState {
  std::string current_pin;
  std::string new_pin;
  std::string confirm_pin;
};

// The tray's "Reset PIN" asks three times: the new PIN, a yes, then a typed
// "RESET".
enum class ConfirmPinResetStage : uint8_t { EnterNewPin, Confirm, FinalConfirmation };

struct ConfirmPinResetApp : PinWindowState {
  std::string new_pin;
  std::string confirm_pin;
  std::string typed_confirmation;
  bool has_sensitive_triggers = false;
  ConfirmPinResetStage stage = ConfirmPinResetStage::EnterNewPin;
};

// Where "PIN Reset" opens its own connection for the forgotten-PIN path.
using DatabasePathSource = std::function<Result<std::filesystem::path>()>;

// ---- Buttons -------------------------------------------------------------------
void click_set_pin(PinSetupApp& app, const DatabaseHandle& db);

void click_verify_current_pin(PinResetApp& app, const DatabaseHandle& db);
void click_forgot_pin(PinResetApp& app);
void click_set_new_pin(PinResetApp& app, const DatabaseHandle& db);
// Deletes every sensitive trigger and stores the new PIN, both or neither,
// on a connection of its own to the database file.
void click_reset_and_delete(PinResetApp& app, const DatabasePathSource& database_path = get_database_path);

void click_change_pin(ChangePinApp& app, const DatabaseHandle& db);

void click_continue(ConfirmPinResetApp& app);
void click_yes_reset(ConfirmPinResetApp& app);
// Deletes every sensitive trigger and stores the new PIN, both or neither,
// then has the typing engine drop the deleted triggers through `reload`.
void click_reset_pin(ConfirmPinResetApp& app, const DatabaseHandle& db, const std::function<void()>& reload);

// ---- Windows -------------------------------------------------------------------
// The creators: "PIN Setup" and "PIN Reset" apply the theme; the tray's two
// windows keep the toolkit's own fonts and light look.
std::unique_ptr<WindowApp> make_pin_setup_app(WindowContext& window, DatabaseHandle db);
std::unique_ptr<WindowApp> make_pin_reset_app(WindowContext& window, DatabaseHandle db);
std::unique_ptr<WindowApp> make_change_pin_app(WindowContext& window, DatabaseHandle db);
std::unique_ptr<WindowApp> make_confirm_pin_reset_app(WindowContext& window, DatabaseHandle db, bool has_sensitive);

// Errors: "Failed to run PIN setup dialog", "Failed to run PIN reset dialog",
// "Failed to run change PIN dialog", "Failed to run reset PIN dialog", each
// with the toolkit's error beneath.
Status show_pin_setup_window();
Status show_pin_reset_window();
Status show_change_pin_window();
Status show_confirm_pin_reset_window(bool has_sensitive_triggers);

// "--pin-setup": the setup window, or the reset window when a PIN is
// already stored (or it cannot be told), so an existing PIN is replaced only
// after it was verified or every sensitive trigger was deleted.
Status run_pin_setup_switch();
// "--pin-reset".
Status run_pin_reset_switch();

}  // namespace brevora
