// The triggers editor: a window with every trigger in a table, an add form
// that stores a new trigger at once, inline editing and deleting that reach
// the database only with Save, sensitive triggers behind the PIN, and a
// one-time reminder to export after sensitive triggers were saved.
//
// The state and everything a click or Enter does live here apart from the
// drawing, so the behaviour can be checked without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "result.h"
#include "settings_keys.h"
#include "trigger_row_loader.h"
#include "trigger_table.h"
#include "window_host.h"

namespace brevora {

// The state of one editor window.
struct TriggersEditorApp {
  TriggerTable table;
  // The rows past the first page while they are still being read (see
  // take_loaded_rows and finish_loading); none once all are in the table.
  std::unique_ptr<TriggerRowLoader> loader;
  // Every stored row was read into the table (false while the loader reads,
  // and after it failed).
  bool all_rows_read = true;
  // The PIN gates were decided knowing of sensitive rows (a sensitive row
  // that comes in later, from a sync, decides them again).
  bool gates_know_sensitive = false;

  std::string new_pin;
  std::string confirm_pin;
  std::optional<std::string> pin_setup_error;
  std::string entered_pin;
  std::optional<std::string> pin_verify_error;
  bool pin_verifying = false;
  bool pin_setup_required = false;
  bool pin_verification_required = false;

  bool show_export_reminder = false;
  bool close_after_reminder = false;
  bool save_focus_set = false;
  // The window is to close at the end of this frame.
  bool close_requested = false;
  // A failure the user must see (a Save or an Add that did not go through);
  // the window shows it once and clears it.
  std::optional<std::string> notice;

  DatabaseHandle db;
  // What the window tells the rest of the program. load_triggers_editor
  // points them at the program's own (the typing engine's reload_triggers,
  // the flush_sync of window_cloud_links); tests at stand-ins. Unset: nobody
  // is told.
  // A Save, or a Cancel that pulled new triggers: typing takes up the
  // stored triggers.
  std::function<void()> reload_engine;
  // A Save: the saved changes go to the cloud now.
  std::function<void()> sync_saved_changes;
};

// What the window says when a sensitive trigger is added while nobody is
// signed in; the form keeps what was typed.
inline constexpr std::string_view kSignInForSensitiveTriggers =
    "Sign in to store sensitive triggers: they are encrypted with a key of your account.";

// Builds the state from `db`: pulls the cloud triggers first through
// window_cloud_links (when a usable sign-in is stored), decides the PIN
// gates and reads the rows in order: the first screen's at once, the rest
// (when there are more) on the loader's thread. Error: the listing's error.
Result<TriggersEditorApp> load_triggers_editor(const DatabaseHandle& db);

// Rows read at once by load_triggers_editor: more than a screen holds.
inline constexpr size_t kFirstPageRows = 256;

// ---- Rows still being read ---------------------------------------------------

// Moves the rows the loader has read since into the table (they sort after
// every row in it); does not wait. A sensitive row among them raises the PIN
// gate if none stood for it; a failure to read sets `notice`.
void take_loaded_rows(TriggersEditorApp& app);
// Waits until every row is in the table: what needs every row (a change of
// the rows, Save) calls it first.
void finish_loading(TriggersEditorApp& app);
// Rows stored but not yet in the table, as far as known (0 once all are in).
size_t rows_still_loading(TriggersEditorApp& app);
// Opens the window "Triggers" and returns when it has closed; the window
// takes `app` over (a copy of every row would cost as much as reading them),
// so it is left empty. Error: "Failed to run triggers editor GUI
// application" with the toolkit's error beneath.
Status run_triggers_editor(TriggersEditorApp& app);
// The window's creator: applies the theme and takes the window's copy of
// the state.
std::unique_ptr<WindowApp> make_triggers_editor_app(WindowContext& window, TriggersEditorApp app);
// The "--triggers-editor" switch: load and run, reporting each failure.
Status run_triggers_editor_switch();

// ---- What the panels do ------------------------------------------------------

// Which panel a frame shows.
enum class EditorView { ExportReminder, Close, PinSetup, PinVerification, Editor };
EditorView choose_view(const TriggersEditorApp& app);

// Stores the add requests of one frame: a stored trigger joins the rows and
// closes the add form; a refused one leaves the form as it was and sets
// `notice`.
void store_added_triggers(TriggersEditorApp& app, const std::vector<AddRequest>& adds);
// One frame's requests: the adds through the database, then the rest. A
// request that changes the rows first waits for every row (finish_loading).
void carry_out_requests(TriggersEditorApp& app, const TableRequests& requests);

// Writes the user's own changes in one transaction: the rows deleted, edited
// and added in this window. A stored row the window never showed (one a sync
// brought in while it was open, or one not read yet) and a row left as it
// was are not touched.
Status save_all_mappings(const TriggersEditorApp& app);
// The footer's Save: waits for every row, saves, refreshes the typing
// engine, asks for a sync and closes (or shows the export reminder first).
// A failure keeps the window open and sets `notice`.
void click_save(TriggersEditorApp& app);
// The footer's Cancel: pulls the cloud triggers when signed in, then closes.
void click_cancel(TriggersEditorApp& app);

void submit_pin_setup(TriggersEditorApp& app);
// Enter in the verification panel.
void submit_pin_verification(TriggersEditorApp& app);
// The "Verify PIN" button: as Enter, but does nothing with an empty field or
// while a check runs.
void click_verify_pin(TriggersEditorApp& app);
void dismiss_export_reminder(TriggersEditorApp& app);

// The stored reminder flag (exactly "true" once dismissed; any failure
// reads as not shown).
bool is_export_reminder_shown(const DatabaseHandle& db);
bool is_export_reminder_shown();
void mark_export_reminder_shown(const DatabaseHandle& db);
void mark_export_reminder_shown();

}  // namespace brevora
