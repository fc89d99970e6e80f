/*
 * Compares the argument with each known switch by exact text and hands the handler's status back
 * unchanged, while the debug switch alone gives an empty optional.
 */
#include "switches.h"

#include <string>

#include "about_window.h"
#include "console.h"
#include "database.h"
#include "logging.h"
#include "pin_windows.h"
#include "startup_shortcut.h"
#include "text.h"
#include "triggers_editor.h"

namespace brevora {

namespace {

// The log is switched on before the folder is looked up, so a failed lookup changes only the path
// in the message printed here.
void enable_debug_switch() {
  enable_debug_log();
  std::string log_file = "(configuration folder unavailable)";
  if (auto dirs = get_project_dirs()) log_file = to_utf8((dirs->config_dir / L"debug.log").wstring());
  write_stderr_line("Debug file logging enabled. Log file: " + log_file);
}

Status about_switch() {
  AboutApp app = new_about_app();
  if (auto shown = show_about_window(app); !shown) {
    write_stderr_line("Failed to show about window: " + shown.error().full_message());
    // The failure is returned as well as printed, so the caller still receives the error as the
    // switch's result.
    return shown;
  }
  write_stdout_line("About window closed successfully");
  return success();
}

}  // namespace

std::optional<Status> dispatch_switch(std::string_view argument) {
  if (argument == "--debug") {
    enable_debug_switch();
    return std::nullopt;
  }
  if (argument == "--add-startup") return run_add_startup_switch();
  if (argument == "--remove-startup") return run_remove_startup_switch();
  if (argument == "--pin-setup") return run_pin_setup_switch();
  if (argument == "--pin-reset") return run_pin_reset_switch();
  if (argument == "--triggers-editor") return run_triggers_editor_switch();
  if (argument == "--about") return about_switch();
  // The PIN, editor, backup, restore and database switches join here.
  write_stderr_line("Unknown argument: " + std::string(argument));
  // Case counts in the comparisons above: "--About" matches none of them, is reported on stderr
  // and still yields success rather than an empty optional.
  return success();
}

}  // namespace brevora
