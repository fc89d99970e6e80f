// Drives a running brevora.exe from outside, the way the system would:
//
//   shell_control_helper quit                 posts WM_QUIT to its main thread
//   shell_control_helper tray                 prints the process id owning the tray icon, or nothing
//   shell_control_helper get-setting KEY      prints the stored value, or nothing
//   shell_control_helper set-setting KEY VAL  stores the value
//   shell_control_helper add-trigger TRIGGER REPLACEMENT
//   shell_control_helper during LOG FIRST LAST answer|quit
//                                             once LOG holds FIRST, asks the tray's window for an answer, or
//                                             posts WM_QUIT as quit does; 0 when that was done while LOG did
//                                             not yet hold LAST, 5 when only after
//
// Settings go through the program's own database code (and SQLite), so
// the database's locks are the ones the running program honours.
#include <windows.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "command_dispatch.h"
#include "console.h"
#include "database.h"
#include "mappings.h"
#include "settings.h"
#include "text.h"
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

// Reading opens the file read-only, without the program's start-up steps:
// those write (the default rows, the export reminder), so a probe that
// went through them would change what it looks at and wait, behind the
// running program's writes, on the write lock a read never needs. A
// database not made yet is made as the program makes it.
int get_setting(const std::string& key) {
  auto path = brevora::get_database_path();
  if (!path) return 3;
  std::error_code missing;
  if (!std::filesystem::exists(*path, missing)) {
    auto db = brevora::get_database().lock();
    auto value = brevora::get_setting(*db, key);
    if (!value) return 3;
    if (*value) brevora::write_stdout_line(**value);
    return 0;
  }
  sqlite3* db = nullptr;
  const std::string file = brevora::to_utf8(path->wstring());
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 5000);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (text) brevora::write_stdout_line(text);
  } else if (rc != SQLITE_DONE) {
    brevora::write_stderr_line("Failed to read the setting: " + std::string(sqlite3_errmsg(db)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : 3;
}

int set_setting(const std::string& key, const std::string& value) {
  auto db = brevora::get_database().lock();
  return brevora::set_setting(*db, key, value) ? 0 : 3;
}

int add_trigger(const std::string& trigger, const std::string& replacement) {
  auto db = brevora::get_database().lock();
  return brevora::import_mapping(*db, {brevora::Mapping{trigger, replacement, false}}) ? 0 : 3;
}

std::string read_text(const std::string& path) {
  std::ifstream in(std::filesystem::path(brevora::to_wide(path)), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program's log says what it is doing; what was done counts only when
// the log still says the work of FIRST is going on after it, so it is known
// to have happened during that work, however slow the machine.
int during(const std::string& log, const std::string& first, const std::string& last, const std::string& action) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (read_text(log).find(first) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return 6;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (action == "quit") {
    if (const int code = quit(); code != 0) return code;
  } else {
    HWND window = tray_window();
    if (!window) return 1;
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10 * 60 * 1000, &result)) return 4;
  }
  return read_text(log).find(last) == std::string::npos ? 0 : 5;
}

}  // namespace

int main() {
  constexpr const char* usage =
      "usage: shell_control_helper quit | tray | get-setting KEY | set-setting KEY VALUE | add-trigger T R | "
      "during LOG FIRST LAST answer|quit";
  return command_dispatch::dispatch(
      brevora::process_arguments(),
      {
          {"quit", 0, 0, [](const auto&) { return quit(); }},
          {"tray", 0, 0, [](const auto&) { return tray(); }},
          {"get-setting", 1, 1, [](const auto& a) { return get_setting(a[0]); }},
          {"set-setting", 2, 2, [](const auto& a) { return set_setting(a[0], a[1]); }},
          {"add-trigger", 2, 2, [](const auto& a) { return add_trigger(a[0], a[1]); }},
          {"during", 4, 4,
           [&](const auto& a) {
             if (a[3] != "answer" && a[3] != "quit") {
               brevora::write_stderr_line(usage);
               return 2;
             }
             return during(a[0], a[1], a[2], a[3]);
           }},
      },
      usage);
}
