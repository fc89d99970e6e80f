// Drives a running brevora.exe from outside, the way the system would:
//
//   shell_control_helper quit                 posts WM_QUIT to its main thread
//   shell_control_helper tray                 prints the process id owning the tray icon, or nothing
//   shell_control_helper get-setting KEY      prints the stored value, or nothing
//   shell_control_helper set-setting KEY VAL  stores the value
//   shell_control_helper add-trigger TRIGGER REPLACEMENT
//
// Settings go through the program's own database code, so the database's
// locks are the ones the running program honours.
#include <windows.h>

#include <string>

#include "console.h"
#include "database.h"
#include "mappings.h"
#include "settings.h"
#include "tray.h"
#include "win32.h"

namespace {

HWND tray_window() { return FindWindowW(brevora::kTrayWindowClass, nullptr); }

// The tray's window belongs to the main thread, whose loop a WM_QUIT ends.
int quit() {
  HWND window = tray_window();
  if (!window) return 2;
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  return PostThreadMessageW(thread, WM_QUIT, 0, 0) ? 0 : 3;
}

int tray() {
  HWND window = tray_window();
  if (!window) return 1;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  brevora::write_stdout_line(std::to_string(process));
  return 0;
}

int get_setting(const std::string& key) {
  auto db = brevora::get_database().lock();
  auto value = brevora::get_setting(*db, key);
  if (!value) return 3;
  if (*value) brevora::write_stdout_line(**value);
  return 0;
}

int set_setting(const std::string& key, const std::string& value) {
  auto db = brevora::get_database().lock();
  return brevora::set_setting(*db, key, value) ? 0 : 3;
}

int add_trigger(const std::string& trigger, const std::string& replacement) {
  auto db = brevora::get_database().lock();
  return brevora::import_mapping(*db, {brevora::Mapping{trigger, replacement, false}}) ? 0 : 3;
}

}  // namespace

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() == 2 && args[1] == "quit") return quit();
  if (args.size() == 2 && args[1] == "tray") return tray();
  if (args.size() == 3 && args[1] == "get-setting") return get_setting(args[2]);
  if (args.size() == 4 && args[1] == "set-setting") return set_setting(args[2], args[3]);
  if (args.size() == 4 && args[1] == "add-trigger") return add_trigger(args[2], args[3]);
  brevora::write_stderr_line(
      "usage: shell_control_helper quit | tray | get-setting KEY | set-setting KEY VALUE | add-trigger T R");
  return 2;
}
