#include "triggers_editor.h"

#include <windows.h>

#include <algorithm>

#include "auth_token.h"
#include "clock.h"
#include "cloud_links.h"
#include "console.h"
#include "encryption.h"
#include "hook.h"
#include "logging.h"
#include "pin_service.h"
#include "settings.h"
#include "text.h"
#include "ui_theme.h"
#include "window_host.h"
#include "window_registry.h"

namespace brevora {
namespace {

constexpr size_t kMinPinLength = 4;

std::optional<std::string> signed_in_uid(Connection& db) {
  auto token = load_auth_token(db);
  if (!token || !*token) return std::nullopt;
  return (*token)->uid;
}

// True when the pull ran and succeeded. Every failure is dropped: the
// editor works on the local table whatever the cloud does.
bool pull_cloud_triggers(const DatabaseHandle& db) {
  const auto pull = window_cloud_links().pull_triggers;
  return pull && pull(db);
}

// The gates fail closed: when it cannot be told whether a PIN is stored
// while sensitive triggers exist, the verification gate stands (and its
// check fails too), so sensitive replacements are never shown unguarded and
// no PIN can be set up over one that may exist.
// `sensitive`: whether any stored row is sensitive (or might be).
void decide_pin_gates(TriggersEditorApp& app, bool sensitive) {
  app.gates_know_sensitive = sensitive;
  if (!sensitive) return;
  auto db = app.db.lock();
  auto pin = pin_exists(*db);
  app.pin_setup_required = pin && !*pin;
  app.pin_verification_required = !app.pin_setup_required;
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) (void)decode_utf8(text, pos);
  return count;
}

void call(const std::function<void()>& link) {
  if (link) link();
}

// `line` goes to the standard error stream and the debug log; the window
// shows `shown`, or the line itself.
void report_failure(TriggersEditorApp& app, const std::string& line, std::optional<std::string> shown = {}) {
  write_stderr_line(line);
  log_debug(line);
  app.notice = shown ? std::move(*shown) : line;
}

Result<Bytes> stored_bytes(const TriggerRow& row, const std::optional<std::string>& uid) {
  if (row.kept_data) return *row.kept_data;
  if (!row.is_sensitive) return Bytes(row.replacement.begin(), row.replacement.end());
  if (!uid) return Error("Cannot encrypt sensitive trigger '" + row.trigger + "': User not authenticated");
  auto sealed = encrypt_with_user_key(row.replacement, *uid);
  if (!sealed) return Error("Failed to encrypt sensitive data for trigger '" + row.trigger + "'", sealed.error());
  return sealed;
}

// `id`: the row's own id when it is free again, else nothing (a new one).
Status insert_row(Connection& db, const TriggerRow& row, const std::optional<std::string>& uid, int64_t now,
                  std::optional<int64_t> id) {
  auto data = stored_bytes(row, uid);
  if (!data) return std::move(data).error();
  auto stmt = db.prepare(
      "INSERT INTO mappings (id, trigger, replacement_type, replacement_data, is_sensitive, created_at, updated_at)\n"
      "        VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return std::move(stmt).error();
  const int64_t flag = row.kept_sensitive_flag.value_or(row.is_sensitive ? 1 : 0);
  const int64_t created = row.created_at.value_or(now);
  const int64_t updated = row.changed || !row.updated_at ? now : *row.updated_at;
  Status bound = id ? stmt->bind_int64(1, *id) : stmt->bind_null(1);
  if (bound) bound = stmt->bind_text(2, row.trigger);
  if (bound) bound = stmt->bind_int64(3, row.replacement_type);
  if (bound) bound = stmt->bind_blob(4, *data);
  if (bound) bound = stmt->bind_int64(5, flag);
  if (bound) bound = stmt->bind_int64(6, created);
  if (bound) bound = stmt->bind_int64(7, updated);
  if (bound) bound = stmt->run();
  if (row.is_sensitive && !row.kept_data) secure_clear(*data);
  if (!bound) return std::move(bound).error().wrap("Failed to insert trigger '" + row.trigger + "'");
  return success();
}

// Deletes the stored row with this id and trigger; true when there was one.
Result<bool> delete_stored_row(Connection& db, int64_t id, const std::string& trigger) {
  auto stmt = db.prepare("DELETE FROM mappings WHERE id = ? AND trigger = ?");
  if (!stmt) return std::move(stmt).error();
  Status bound = stmt->bind_int64(1, id);
  if (bound) bound = stmt->bind_text(2, trigger);
  if (bound) bound = stmt->run();
  if (!bound) return std::move(bound).error().wrap("Failed to delete trigger '" + trigger + "'");
  return db.changes() > 0;
}

// Takes the stored copy of an edited row out of the way of its new one.
// When a sync replaced that copy while the window was open (a newer cloud
// copy comes in under a new id), the copy now under the trigger the user
// edited gives way to the edit, the newest change of all. Gives the id the
// new copy may keep.
Result<std::optional<int64_t>> clear_for_edit(Connection& db, const TriggerRow& row) {
  auto removed = delete_stored_row(db, *row.id, *row.stored_trigger);
  if (!removed) return std::move(removed).error();
  if (*removed) return std::optional<int64_t>(*row.id);
  auto stmt = db.prepare("DELETE FROM mappings WHERE trigger = ?");
  if (!stmt) return std::move(stmt).error();
  Status bound = stmt->bind_text(1, *row.stored_trigger);
  if (bound) bound = stmt->run();
  if (!bound) return std::move(bound).error().wrap("Failed to replace trigger '" + *row.stored_trigger + "'");
  return std::optional<int64_t>();
}

bool is_stored(const TriggerRow& row) { return row.id && row.stored_trigger; }

}  // namespace

// ---- Loading --------------------------------------------------------------------

Result<TriggersEditorApp> load_triggers_editor(const DatabaseHandle& db) {
  pull_cloud_triggers(db);

  TriggersEditorApp app;
  app.db = db;
  app.reload_engine = [] { reload_triggers(); };
  app.sync_saved_changes = window_cloud_links().flush_sync;
  bool sensitive = false;
  MappingPages pages;
  bool more = false;
  {
    auto lock = db.lock();
    auto add_row = [&](ListedMapping& listed_row) {
      sensitive = sensitive || listed_row.mapping.is_sensitive || listed_row.sensitive_flag == 1;
      app.table.append(row_from_listing(*lock, listed_row));
    };
    // The first screen's rows, in the table's own order (so sorting finds
    // nothing to do); the loader reads the rest.
    app.table.rows.reserve(kFirstPageRows);
    auto first = pages.next(*lock, kFirstPageRows, add_row);
    if (!first) return std::move(first).error();
    more = *first;
    // A sensitive row anywhere raises the PIN gate before any row shows. Only
    // when that cannot be told are all rows read here, and looked at.
    auto stored_sensitive = has_sensitive_mappings(*lock);
    if (stored_sensitive) {
      sensitive = sensitive || *stored_sensitive;
    } else {
      while (more) {
        auto next = pages.next(*lock, TriggerRowLoader::kPageSize, add_row);
        if (!next) return std::move(next).error();
        more = *next;
      }
    }
  }
  sort_rows(app.table.rows);
  decide_pin_gates(app, sensitive);
  if (more) {
    app.all_rows_read = false;
    app.loader = std::make_unique<TriggerRowLoader>(db, std::move(pages), app.table.rows.size());
  }
  return app;
}

// ---- Rows still being read -----------------------------------------------------

namespace {

void take_rows(TriggersEditorApp& app, std::vector<TriggerRow> rows) {
  if (rows.empty()) return;
  const bool sensitive =
      std::any_of(rows.begin(), rows.end(), [](const TriggerRow& row) { return row.is_sensitive; });
  // Room for the rows still to come as well: growing moves every row.
  const size_t expected = app.table.rows.size() + rows.size() + (app.loader ? app.loader->rows_left() : 0);
  if (app.table.rows.capacity() < expected) app.table.rows.reserve(expected);
  app.table.append_in_order(std::move(rows));
  // Only a row stored after the window opened (a sync's) can be the first
  // sensitive one: it is not shown before the PIN is.
  if (sensitive && !app.gates_know_sensitive) decide_pin_gates(app, true);
}

// After the last rows; a failure to read them is shown.
void end_loading(TriggersEditorApp& app) {
  if (auto failure = app.loader->take_failure())
    report_failure(app, "Failed to read every trigger: " + failure->full_message());
  else
    app.all_rows_read = true;
  app.loader.reset();
}

}  // namespace

void take_loaded_rows(TriggersEditorApp& app) {
  if (!app.loader) return;
  take_rows(app, app.loader->take());
  if (app.loader->finished()) end_loading(app);
}

void finish_loading(TriggersEditorApp& app) {
  if (!app.loader) return;
  take_rows(app, app.loader->finish());
  end_loading(app);
}

size_t rows_still_loading(TriggersEditorApp& app) { return app.loader ? app.loader->rows_left() : 0; }

// ---- Panels -----------------------------------------------------------------------

EditorView choose_view(const TriggersEditorApp& app) {
  if (app.show_export_reminder && !is_export_reminder_shown(app.db)) return EditorView::ExportReminder;
  if (app.close_after_reminder && !app.show_export_reminder) return EditorView::Close;
  if (app.pin_setup_required) return EditorView::PinSetup;
  if (app.pin_verification_required) return EditorView::PinVerification;
  return EditorView::Editor;
}

void store_added_triggers(TriggersEditorApp& app, const std::vector<AddRequest>& adds) {
  // A new trigger is stored at once: the loader must not read it again.
  if (!adds.empty()) finish_loading(app);
  for (const AddRequest& add : adds) {
    auto lock = app.db.lock();
    std::optional<std::string> uid = signed_in_uid(*lock);
    StoredMapping mapping;
    mapping.trigger = add.trigger;
    mapping.replacement_type = add.replacement_type;
    mapping.is_sensitive = add.is_sensitive;
    if (add.is_sensitive) {
      if (!uid) {
        report_failure(app, "Cannot encrypt sensitive trigger '" + add.trigger + "': User not authenticated",
                       std::string(kSignInForSensitiveTriggers));
        continue;
      }
      auto sealed = encrypt_with_user_key(add.replacement, *uid);
      if (!sealed) {
        report_failure(app, "Failed to encrypt sensitive data for trigger '" + add.trigger +
                                "': " + sealed.error().full_message());
        continue;
      }
      mapping.encrypted = std::move(*sealed);
    } else {
      mapping.plaintext = add.replacement;
    }
    auto inserted = insert_mapping(*lock, mapping);
    if (!inserted) {
      report_failure(app, "Failed to add mapping to database for trigger '" + add.trigger +
                              "': " + inserted.error().full_message());
      continue;
    }
    TriggerRow row;
    row.id = *inserted;
    row.stored_trigger = add.trigger;
    row.trigger = add.trigger;
    row.replacement = add.replacement;
    row.is_sensitive = add.is_sensitive;
    row.replacement_type = add.replacement_type;
    row.changed = true;
    app.table.append(std::move(row));
    sort_rows(app.table.rows);
    app.table.adding = false;
    app.table.new_is_sensitive = false;
    app.table.new_trigger.clear();
    app.table.new_replacement.clear();
  }
}

void carry_out_requests(TriggersEditorApp& app, const TableRequests& requests) {
  // An edit may move its row past the rows read so far.
  if (!requests.changes.empty() || !requests.deletes.empty()) finish_loading(app);
  store_added_triggers(app, requests.adds);
  app.table.apply(requests);
}

Status save_all_mappings(const TriggersEditorApp& app) {
  auto lock = app.db.lock();
  Connection& db = *lock;
  const std::optional<std::string> uid = signed_in_uid(db);
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::move(transaction).error();
  for (const StoredRowIdentity& gone : app.table.deleted)
    if (auto removed = delete_stored_row(db, gone.id, gone.trigger); !removed) return std::move(removed).error();
  // Every edited row's old copy goes before any new copy is written, so
  // edits that swap two triggers do not collide with each other.
  std::vector<std::optional<int64_t>> ids(app.table.rows.size());
  for (size_t i = 0; i < app.table.rows.size(); ++i) {
    const TriggerRow& row = app.table.rows[i];
    if (!is_stored(row) || !row.changed) continue;
    auto cleared = clear_for_edit(db, row);
    if (!cleared) return std::move(cleared).error();
    ids[i] = *cleared;
  }
  const int64_t now = unix_now();
  for (size_t i = 0; i < app.table.rows.size(); ++i) {
    const TriggerRow& row = app.table.rows[i];
    if (is_stored(row) && !row.changed) continue;
    if (auto inserted = insert_row(db, row, uid, now, ids[i]); !inserted) return inserted;
  }
  // Only a table known to hold every row is empty indeed.
  if (app.table.rows.empty() && app.all_rows_read) {
    if (auto reset = delete_setting(db, kSampleTriggersSetting); !reset) return reset;
  }
  return transaction->commit();
}

void click_save(TriggersEditorApp& app) {
  // Save writes only what the user did, but what follows it (the reminder
  // for sensitive rows) looks at every row.
  finish_loading(app);
  if (auto saved = save_all_mappings(app); !saved) {
    report_failure(app, "Failed to save to database: " + saved.error().full_message());
    return;
  }
  call(app.reload_engine);
  call(app.sync_saved_changes);
  const bool any_sensitive =
      std::any_of(app.table.rows.begin(), app.table.rows.end(), [](const TriggerRow& row) { return row.is_sensitive; });
  if (!any_sensitive || is_export_reminder_shown(app.db)) {
    app.close_requested = true;
    return;
  }
  app.show_export_reminder = true;
  app.close_after_reminder = true;
}

void click_cancel(TriggersEditorApp& app) {
  if (pull_cloud_triggers(app.db)) call(app.reload_engine);
  app.close_requested = true;
}

void submit_pin_setup(TriggersEditorApp& app) {
  if (character_count(app.new_pin) < kMinPinLength) {
    app.pin_setup_error = "PIN must be at least 4 characters";
    return;
  }
  if (app.new_pin != app.confirm_pin) {
    app.pin_setup_error = "PINs do not match";
    return;
  }
  if (auto stored = set_pin(app.db, app.new_pin); !stored) {
    app.pin_setup_error = "Failed to set up PIN: " + stored.error().full_message();
    return;
  }
  app.pin_setup_error.reset();
  app.pin_setup_required = false;
  secure_clear(app.new_pin);
  secure_clear(app.confirm_pin);
}

void submit_pin_verification(TriggersEditorApp& app) {
  if (app.entered_pin.empty()) {
    app.pin_verify_error = "Please enter a PIN";
    return;
  }
  app.pin_verifying = true;
  auto verified = verify_pin(app.db, app.entered_pin);
  app.pin_verifying = false;
  if (!verified) {
    app.pin_verify_error = "Error verifying PIN: " + verified.error().full_message();
    return;
  }
  if (!*verified) {
    app.pin_verify_error = "Invalid PIN";
    return;
  }
  app.pin_verify_error.reset();
  app.pin_verification_required = false;
  secure_clear(app.entered_pin);
}

void click_verify_pin(TriggersEditorApp& app) {
  if (app.entered_pin.empty() || app.pin_verifying) return;
  submit_pin_verification(app);
}

void dismiss_export_reminder(TriggersEditorApp& app) {
  mark_export_reminder_shown(app.db);
  app.show_export_reminder = false;
}

// ---- The stored reminder flag -------------------------------------------------------

bool is_export_reminder_shown(const DatabaseHandle& db) {
  auto lock = db.lock();
  auto stmt = lock->prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt || !stmt->bind_text(1, kExportReminderSetting)) return false;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return false;
  return stmt->column_text(0) == "true";
}

bool is_export_reminder_shown() { return is_export_reminder_shown(get_database()); }

void mark_export_reminder_shown(const DatabaseHandle& db) {
  auto lock = db.lock();
  Status written = [&]() -> Status {
    auto stmt = lock->prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, 'true', ?)");
    if (!stmt) return std::move(stmt).error();
    if (auto bound = stmt->bind_text(1, kExportReminderSetting); !bound) return bound;
    if (auto bound = stmt->bind_int64(2, unix_now()); !bound) return bound;
    return stmt->run();
  }();
  if (!written) write_stderr_line("Failed to mark export reminder as shown: " + written.error().full_message());
}

void mark_export_reminder_shown() { mark_export_reminder_shown(get_database()); }

// ---- Opening -------------------------------------------------------------------------

Status run_triggers_editor(TriggersEditorApp& app) {
  // The tray's command registers the kind itself before it loads the
  // editor; a refusal here therefore does not stop the window.
  std::optional<uint32_t> registration = register_window(WindowKind::TriggersEditor);
  const WindowOptions options = tray_window_options("Triggers", ImVec2(600, 450), true);
  // The window is made once: it takes the state over.
  Status ran =
      run_window(options, [&](WindowContext& window) { return make_triggers_editor_app(window, std::move(app)); });
  if (registration) unregister_window(*registration);
  if (!ran) return Error("Failed to run triggers editor GUI application", std::move(ran).error());
  return success();
}

Status run_triggers_editor_switch() {
  auto app = load_triggers_editor(get_database());
  if (!app) {
    write_stderr_line("Failed to create triggers editor: " + app.error().full_message());
    return std::move(app).error();
  }
  if (auto ran = run_triggers_editor(*app); !ran) {
    write_stderr_line("Failed to show triggers dialog: " + ran.error().full_message());
    return ran;
  }
  return success();
}

}  // namespace brevora
