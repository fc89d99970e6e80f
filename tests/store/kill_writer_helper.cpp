// Writes through the program's own save code so an end-to-end test can kill
// the whole Wine session in the middle of it, and reads the store back the
// way the program does at start-up.
//
//   kill_writer_helper edits FIRST COUNT   one editor Save per trigger
//                                          kFIRST..; prints "SAVED n" after
//                                          each Save has returned
//   kill_writer_helper verify              opens the database as start-up
//                                          does; prints "INTEGRITY <text>",
//                                          then one "ROW {json}" per trigger
#include <string>

#include <nlohmann/json.hpp>

#include "command_dispatch.h"
#include "console.h"
#include "database.h"
#include "mappings.h"
#include "triggers_editor.h"
#include "win32.h"

using namespace brevora;

namespace {

int fail(const std::string& what, const Error& error) {
  write_stderr_line(what + ": " + error.full_message());
  return 1;
}

// The text every kill test expects for trigger `n`: long enough that a Save
// of a few hundred of them takes a while, and different for every n.
std::string edit_value(long n) {
  std::string value = "value-" + std::to_string(n) + "-";
  for (int i = 0; i < 1500; ++i) value += static_cast<char>('a' + (n * 7 + i) % 26);
  return value;
}

int run_edits(long first, long count) {
  DatabaseHandle db = get_database();
  for (long n = first; n < first + count; ++n) {
    auto app = load_triggers_editor(db);
    if (!app) return fail("load", app.error());
    app->reload_engine = [] {};
    app->sync_saved_changes = [] {};
    TriggerRow row;
    row.trigger = "k" + std::to_string(n);
    row.replacement = edit_value(n);
    row.key = static_cast<uint64_t>(n) + 1'000'000;
    row.changed = true;
    app->table.rows.push_back(std::move(row));
    if (Status saved = save_all_mappings(*app); !saved) return fail("save", saved.error());
    write_stdout_line("SAVED " + std::to_string(n));
  }
  return 0;
}

int run_verify() {
  auto lock = get_database().lock();
  Connection& db = *lock;
  auto check = db.prepare("PRAGMA integrity_check");
  if (!check) return fail("integrity", check.error());
  std::string integrity;
  for (;;) {
    auto row = check->step();
    if (!row) return fail("integrity", row.error());
    if (!*row) break;
    integrity += (integrity.empty() ? "" : "; ") + check->column_text(0);
  }
  write_stdout_line("INTEGRITY " + integrity);
  auto rows = list_mappings(db);
  if (!rows) return fail("list", rows.error());
  for (const StoredMapping& m : *rows) {
    nlohmann::json line = {{"trigger", m.trigger},
                           {"plain", m.plaintext.value_or("")},
                           {"sensitive", m.is_sensitive},
                           {"unreadable", m.unreadable}};
    write_stdout_line("ROW " + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return 0;
}

}  // namespace

int main() {
  return command_dispatch::dispatch(
      process_arguments(),
      {
          {"edits", 2, 2, [](const auto& a) { return run_edits(std::stol(a[0]), std::stol(a[1])); }},
          {"verify", 0, 0, [](const auto&) { return run_verify(); }},
      },
      "usage: kill_writer_helper edits FIRST COUNT | verify");
}
