// Prepares and reads the profile's database for the editor's end-to-end
// tests, through the program's own store (so sealing and locking are the
// real ones), and opens the tray's two PIN windows on their own.
//
//   editor_store_helper sign-in UID
//   editor_store_helper add TRIGGER REPLACEMENT [sensitive]
//   editor_store_helper set-pin PIN
//   editor_store_helper verify-pin PIN        prints true, false or the error
//   editor_store_helper list                  one JSON line per trigger
//   editor_store_helper change-pin-window
//   editor_store_helper reset-pin-window [sensitive]
#include <nlohmann/json.hpp>

#include "auth_token.h"
#include "clock.h"
#include "command_dispatch.h"
#include "console.h"
#include "database.h"
#include "mappings.h"
#include "pin_service.h"
#include "pin_windows.h"
#include "test_sign_in.h"
#include "win32.h"

using namespace brevora;

namespace {

int fail(const Error& error) {
  write_stderr_line(error.full_message());
  return 1;
}

int sign_in(const std::string& uid) {
  if (auto stored = store_test_sign_in(
          {.refresh_token = "refresh-token", .email = "user@example.com", .uid = uid, .hardware_id = "hw"});
      !stored)
    return fail(stored.error());
  return 0;
}

int add(const std::string& trigger, const std::string& replacement, bool sensitive) {
  auto db = get_database().lock();
  if (auto added = import_mapping(*db, {Mapping{trigger, replacement, sensitive}}); !added) return fail(added.error());
  return 0;
}

int list() {
  auto db = get_database().lock();
  auto rows = list_mappings(*db);
  if (!rows) return fail(rows.error());
  for (const StoredMapping& row : *rows) {
    nlohmann::json line{
        {"trigger", row.trigger}, {"sensitive", row.is_sensitive}, {"updated_at", row.updated_at.value_or(0)}};
    auto text = get_replacement_text(*db, row);
    line["replacement"] = text ? *text : "(unreadable)";
    write_stdout_line(line.dump());
  }
  return 0;
}

int report(const Status& status) { return status ? 0 : fail(status.error()); }

int print_pin_check(const std::string& pin) {
  auto verified = verify_pin(get_database(), pin);
  write_stdout_line(verified ? (*verified ? "true" : "false") : verified.error().full_message());
  return 0;
}

}  // namespace

int main() {
  using command_dispatch::kAnyCount;
  return command_dispatch::dispatch(
      process_arguments(),
      {
          {"sign-in", 1, 1, [](const auto& a) { return sign_in(a[0]); }},
          {"add", 2, 3, [](const auto& a) { return add(a[0], a[1], a.size() == 3); }},
          {"set-pin", 1, 1, [](const auto& a) { return report(set_pin(get_database(), a[0])); }},
          {"verify-pin", 1, 1, [](const auto& a) { return print_pin_check(a[0]); }},
          {"list", 0, 0, [](const auto&) { return list(); }},
          {"change-pin-window", 0, 0, [](const auto&) { return report(show_change_pin_window()); }},
          {"reset-pin-window", 0, kAnyCount,
           [](const auto& a) { return report(show_confirm_pin_reset_window(a.size() == 1)); }},
      },
      "unknown command");
}
