// Start-up and idle cost of brevora.exe with 1,000 triggers: the time from
// starting the process to its tray icon, and the memory and CPU time of the
// idle process. Needs a display (run it under Xvfb); without one it says so
// and ends. It seeds the triggers into this profile's database and removes
// them again afterwards.
//
//   startup_bench [path\to\brevora.exe]   (default: ..\src\brevora.exe beside the bench)
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "console.h"
#include "database.h"
#include "mappings.h"
#include "overlay.h"
#include "settings.h"
#include "text.h"
#include "tray.h"
#include "win32.h"

namespace {

using namespace brevora;
using Clock = std::chrono::steady_clock;

constexpr int kTriggers = 1000;
constexpr const char* kPrefix = "zzbench";

std::filesystem::path brevora_path(const std::vector<std::string>& args) {
  if (args.size() > 1) return to_wide(args[1]);
  auto self = executable_path();
  return self ? self->parent_path().parent_path() / L"src" / L"brevora.exe" : std::filesystem::path(L"brevora.exe");
}

Status seed_triggers(Connection& db) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.error();
  for (int i = 0; i < kTriggers; ++i) {
    StoredMapping row;
    row.trigger = std::string(kPrefix) + std::to_string(i);
    row.plaintext = "Replacement text number " + std::to_string(i) + " with a few more words in it.";
    if (auto inserted = insert_mapping(db, row); !inserted) return inserted.error();
  }
  return tx->commit();
}

void remove_triggers(Connection& db) {
  auto statement = db.prepare("DELETE FROM mappings WHERE trigger LIKE ?");
  if (statement && statement->bind_text(1, std::string(kPrefix) + "%")) (void)statement->run();
}

HWND tray_window_of(DWORD process) {
  for (HWND window = nullptr;
       (window = FindWindowExW(HWND_MESSAGE, window, kTrayWindowClass, nullptr)) != nullptr;) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == process) return window;
  }
  return nullptr;
}

double cpu_seconds(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](FILETIME t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

void print(const std::string& line) { write_stdout_line(line); }

// The program started here checks for updates and may reach the account
// services; nothing listens on the discard port, so those requests fail at
// once on this machine instead of going out to the real services. Bases set
// by the caller stay.
void keep_services_local() {
  for (const char* name : {"BREVORA_UPDATE_BASE", "BREVORA_API_BASE", "BREVORA_SECURE_TOKEN_BASE",
                           "BREVORA_FIRESTORE_BASE"})
    if (!get_env(name)) set_env(name, "http://127.0.0.1:9");
}

bool run_once(const std::filesystem::path& exe, int round) {
  std::wstring command = quote_command_line_argument(exe.wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const auto started = Clock::now();
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    print("cannot start " + to_utf8(exe.wstring()) + ": " + windows_error_message(GetLastError()));
    return false;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);

  std::optional<double> tray_ms;
  while (Clock::now() - started < std::chrono::seconds(60)) {
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) break;
    if (tray_window_of(info.dwProcessId)) {
      tray_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    Sleep(1);
  }
  if (!tray_ms) {
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    print("round " + std::to_string(round) + ": no tray icon (exit code " + std::to_string(code) +
          "; without a display, or with another instance running, there is nothing to measure)");
    TerminateProcess(process.get(), 1);
    return false;
  }

  // Settle, then measure an idle stretch.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu_before = cpu_seconds(process.get());
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle_cpu = cpu_seconds(process.get()) - cpu_before;
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();

  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof(memory);
  const bool have_memory = GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                                                sizeof(memory)) != FALSE;

  char line[512];
  std::snprintf(line, sizeof(line),
                "round %d: start to tray icon %.0f ms; idle working set %.1f MiB (peak %.1f MiB), private %.1f MiB; ",
                round, *tray_ms, have_memory ? memory.WorkingSetSize / 1048576.0 : 0.0,
                have_memory ? memory.PeakWorkingSetSize / 1048576.0 : 0.0,
                have_memory ? memory.PrivateUsage / 1048576.0 : 0.0);
  char cpu[96];
  // Wine reports no CPU time for other processes; read it from the host there.
  if (idle_cpu > 0)
    std::snprintf(cpu, sizeof(cpu), "idle CPU %.1f%% of one core", 100.0 * idle_cpu / idle_wall);
  else
    std::snprintf(cpu, sizeof(cpu), "idle CPU not reported by this system");
  print(std::string(line) + cpu);

  // The tray's window belongs to the main thread, whose loop a WM_QUIT ends.
  if (HWND tray = tray_window_of(info.dwProcessId))
    PostThreadMessageW(GetWindowThreadProcessId(tray, nullptr), WM_QUIT, 0, 0);
  if (WaitForSingleObject(process.get(), 30'000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 1);
  return true;
}

}  // namespace

int main() {
  const auto args = process_arguments();
  const auto exe = brevora_path(args);
  keep_services_local();
  print("=== brevora.exe start-up and idle cost, " + std::to_string(kTriggers) + " triggers ===");

  auto database = get_database();
  std::optional<std::string> first_run;
  {
    auto db = database.lock();
    remove_triggers(*db);
    if (auto seeded = seed_triggers(*db); !seeded) {
      print("cannot seed triggers: " + seeded.error().full_message());
      return 0;
    }
    if (auto value = get_setting(*db, "first_run_notification_shown"); value && *value) first_run = **value;
    // The first-run window would hold start-up until someone closes it.
    (void)set_setting(*db, "first_run_notification_shown", "true");
  }

  for (int round = 1; round <= 3; ++round)
    if (!run_once(exe, round)) break;

  auto db = database.lock();
  remove_triggers(*db);
  if (first_run) {
    (void)set_setting(*db, "first_run_notification_shown", *first_run);
  } else if (auto statement = db->prepare("DELETE FROM settings WHERE key = ?");
             statement && statement->bind_text(1, "first_run_notification_shown")) {
    (void)statement->run();
  }
  return 0;
}
