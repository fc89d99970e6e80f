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

#include "command_dispatch.h"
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
  return command_dispatch::dispatch(
      brevora::process_arguments(),
      {
          {"quit", 0, 0, [](const auto&) { return quit(); }},
          {"tray", 0, 0, [](const auto&) { return tray(); }},
          {"get-setting", 1, 1, [](const auto& a) { return get_setting(a[0]); }},
          {"set-setting", 2, 2, [](const auto& a) { return set_setting(a[0], a[1]); }},
          {"add-trigger", 2, 2, [](const auto& a) { return add_trigger(a[0], a[1]); }},
      },
      "usage: shell_control_helper quit | tray | get-setting KEY | set-setting KEY VALUE | add-trigger T R");
}
