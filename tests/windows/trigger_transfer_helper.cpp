// Runs the tray's export and import commands in a Wine profile for the
// end-to-end tests, with the program's own database, typing engine and
// Import Triggers window. Only the file dialog is replaced by the path on
// the command line (unless a "-dialog" form is used); toasts, menu rebuilds,
// trigger reloads and sync requests are printed as JSON lines.
//
//   trigger_transfer_helper sign-in
//   trigger_transfer_helper add TRIGGER REPLACEMENT [sensitive]
//   trigger_transfer_helper list                 one JSON line per trigger, newest first
//   trigger_transfer_helper export PATH
//   trigger_transfer_helper import PATH
//   trigger_transfer_helper export-dialog        the native save dialog chooses
//   trigger_transfer_helper import-dialog        the native open dialog chooses
#include <nlohmann/json.hpp>

#include "auth_token.h"
#include "clock.h"
#include "command_dispatch.h"
#include "console.h"
#include "database.h"
#include "hook.h"
#include "mappings.h"
#include "text.h"
#include "test_sign_in.h"
#include "trigger_transfer.h"
#include "win32.h"

using namespace brevora;

namespace {

// Every failure is told on the error stream, named by its command, so an
// exit without a word there was never this program's own.
int fail(std::string_view command, const Error& error) {
  write_stderr_line("trigger_transfer_helper " + std::string(command) + ": " + error.full_message());
  return 1;
}

void print_event(const nlohmann::json& line) { write_stdout_line(line.dump()); }

int sign_in() {
  if (auto stored = store_test_sign_in(
          {.refresh_token = "refresh-token", .email = "user@example.com", .uid = "transfer-user", .hardware_id = "hw"});
      !stored)
    return fail("sign-in", stored.error());
  return 0;
}

int add(const std::string& trigger, const std::string& replacement, bool sensitive) {
  auto db = get_database().lock();
  if (auto added = import_mapping(*db, {Mapping{trigger, replacement, sensitive}}); !added)
    return fail("add", added.error());
  return 0;
}

int list() {
  auto db = get_database().lock();
  auto rows = list_mappings(*db);
  if (!rows) return fail("list", rows.error());
  for (const StoredMapping& row : *rows) {
    auto text = get_replacement_text(*db, row);
    print_event({{"trigger", row.trigger},
                 {"replacement", text ? *text : "<cannot open: " + text.error().message() + ">"},
                 {"sensitive", row.is_sensitive}});
  }
  return 0;
}

TransferServices services_for(const std::optional<std::filesystem::path>& path) {
  TransferServices services = program_transfer_services();
  if (path) {
    services.choose_export_path = [path](const FileDialogOptions& options) {
      print_event({{"dialog", options.title}, {"proposed", options.proposed_name}});
      return path;
    };
    services.choose_import_path = services.choose_export_path;
  }
  services.toast = [](std::string message, ToastLevel level) {
    print_event({{"toast", message}, {"error", is_error_level(level)}});
  };
  services.rebuild_menu = [] { print_event({{"event", "menu rebuilt"}}); };
  services.request_sync = [] { print_event({{"event", "sync requested"}}); };
  services.reload_triggers = [] {
    reload_triggers();
    print_event({{"event", "triggers reloaded"}, {"lookup", get_hook_state().lock()->lookup.size()}});
  };
  return services;
}

// The tray's commands never ask the program to end; one that did would be
// a fault of its own, told here.
int exit_code_of(const std::string& command, bool asks_to_exit) {
  if (!asks_to_exit) return 0;
  write_stderr_line("trigger_transfer_helper " + command + ": the command asked the program to exit");
  return 3;
}

}  // namespace

int main() {
  using command_dispatch::kAnyCount;
  auto file = [](const auto& a) { return services_for(std::filesystem::path(to_wide(a[0]))); };
  return command_dispatch::dispatch(
      process_arguments(),
      {
          {"sign-in", 0, kAnyCount, [](const auto&) { return sign_in(); }},
          {"add", 0, kAnyCount,
           [](const auto& a) {
             if (a.size() < 2) {
               write_stderr_line("usage: trigger_transfer_helper add TRIGGER REPLACEMENT [sensitive]");
               return command_dispatch::kUsageExitCode;
             }
             return add(a[0], a[1], a.size() > 2 && a[2] == "sensitive");
           }},
          {"list", 0, kAnyCount, [](const auto&) { return list(); }},
          {"export", 1, kAnyCount, [&](const auto& a) { return exit_code_of("export", run_export_command(file(a))); }},
          {"import", 1, kAnyCount, [&](const auto& a) { return exit_code_of("import", run_import_command(file(a))); }},
          {"export-dialog", 0, kAnyCount,
           [](const auto&) { return exit_code_of("export-dialog", run_export_command(services_for(std::nullopt))); }},
          {"import-dialog", 0, kAnyCount,
           [](const auto&) { return exit_code_of("import-dialog", run_import_command(services_for(std::nullopt))); }},
      },
      "usage: trigger_transfer_helper COMMAND ...",
      [](const std::string& command) { return "unknown command or missing PATH: " + command; });
}
