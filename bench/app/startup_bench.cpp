// Start-up and idle cost of brevora.exe with 1,000 triggers beside the floor
// of this machine: the time from starting the process to its tray icon and
// the working set of the idle process, for brevora.exe and for tray_floor.exe
// (a program that only shows a tray icon), round by round in the same run,
// and Brevora's own share of the idle working set (the difference). Needs a
// display (run it under Xvfb); when anything cannot be measured it says why
// and ends with exit code 1. It seeds the triggers into this profile's
// database and removes them again afterwards.
//
//   startup_bench [path\to\brevora.exe]   (default: ..\src\brevora.exe beside the bench)
//   startup_bench --hold-idle SECONDS [path\to\brevora.exe]
//       starts it with the same triggers, prints "brevora.exe idle for SECONDS s"
//       once its tray icon is there, and ends it SECONDS later (scripts/bench
//       measures its CPU from the host meanwhile)
//   startup_bench --hold-idle SECONDS --floor
//       the same for tray_floor.exe, the floor of that measurement
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "database.h"
#include "mappings.h"
#include "overlay.h"
#include "result.h"
#include "settings.h"
#include "text.h"
#include "tray.h"
#include "bench_windows.h"
#include "win32.h"

namespace {

using namespace brevora;
using namespace brevora::bench;

constexpr int kTriggers = 1000;
constexpr int kRounds = 3;
constexpr const char* kPrefix = "zzbench";
constexpr wchar_t kFloorWindowClass[] = L"NolmarkBrevoraTrayFloor";

std::filesystem::path brevora_path(const std::vector<std::string>& args) {
  if (args.size() > 1) return to_wide(args[1]);
  auto self = executable_path();
  return self ? self->parent_path().parent_path() / L"src" / L"brevora.exe" : std::filesystem::path(L"brevora.exe");
}

std::filesystem::path floor_path() {
  auto self = executable_path();
  return self ? self->parent_path() / L"tray_floor.exe" : std::filesystem::path(L"tray_floor.exe");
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

void print(const std::string& line) { write_stdout_line(line); }

std::string format(const char* pattern, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// The program started here checks for updates and may reach the account
// services; nothing listens on the discard port, so those requests fail at
// once on this machine instead of going out to the real services. Bases set
// by the caller stay.
void keep_services_local() {
  for (const char* name :
       {"BREVORA_UPDATE_BASE", "BREVORA_API_BASE", "BREVORA_SECURE_TOKEN_BASE", "BREVORA_FIRESTORE_BASE"})
    if (!get_env(name)) set_env(name, "http://127.0.0.1:9");
}

struct Program {
  std::string name;
  std::filesystem::path exe;
  const wchar_t* window_class;
  // Asks the running program to end the way it ends normally.
  std::function<void(DWORD process, HWND tray_window)> stop;
};

struct Sample {
  double tray_ms = 0;
  double working_set_mib = 0;
  double peak_working_set_mib = 0;
  double private_mib = 0;
  std::optional<double> idle_cpu_percent;  // none where the system reports none
};

struct Running {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD id = 0;
  HWND tray = nullptr;
  double tray_ms = 0;
};

Result<Running> start_to_tray(const Program& program) {
  std::wstring command = quote_command_line_argument(program.exe.wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const auto started = Clock::now();
  if (!CreateProcessW(program.exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return Error("cannot start " + to_utf8(program.exe.wstring()), Error(windows_error_message(GetLastError())));
  Running running{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
  while (Clock::now() - started < std::chrono::seconds(60)) {
    if (WaitForSingleObject(running.process.get(), 0) == WAIT_OBJECT_0) break;
    if ((running.tray = window_of(info.dwProcessId, program.window_class)) != nullptr) {
      running.tray_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
    Sleep(1);
  }
  if (!running.tray) {
    DWORD code = 0;
    GetExitCodeProcess(running.process.get(), &code);
    TerminateProcess(running.process.get(), 1);
    return Error(program.name + " showed no tray icon within 60 s (exit code " + std::to_string(code) +
                 "; without a display, or with another instance running, there is nothing to measure)");
  }
  return running;
}

void stop(const Program& program, Running& running) {
  program.stop(running.id, running.tray);
  if (WaitForSingleObject(running.process.get(), 30'000) != WAIT_OBJECT_0) TerminateProcess(running.process.get(), 1);
}

Result<Sample> measure(const Program& program) {
  auto running = start_to_tray(program);
  if (!running) return std::move(running).error();
  UniqueHandle& process = running->process;
  Sample sample;
  sample.tray_ms = running->tray_ms;

  // Settle, then measure an idle stretch.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu_before = cpu_seconds(process.get());
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle_cpu = cpu_seconds(process.get()) - cpu_before;
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_start).count();
  // Wine reports no CPU time for other processes; scripts/bench reads it from
  // the host there (see --hold-idle).
  if (idle_cpu > 0) sample.idle_cpu_percent = 100.0 * idle_cpu / idle_wall;

  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof(memory);
  const bool have_memory =
      GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)) != FALSE;
  const DWORD memory_error = GetLastError();
  stop(program, *running);
  if (!have_memory)
    return Error("cannot read the working set of " + program.name, Error(windows_error_message(memory_error)));
  sample.working_set_mib = memory.WorkingSetSize / 1048576.0;
  sample.peak_working_set_mib = memory.PeakWorkingSetSize / 1048576.0;
  sample.private_mib = memory.PrivateUsage / 1048576.0;
  return sample;
}

std::string cpu_text(const Sample& sample) {
  return sample.idle_cpu_percent ? format("idle CPU %.1f%% of one core", *sample.idle_cpu_percent)
                                 : std::string("idle CPU not reported by this system");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor and the program take turns, so both meet the same load.
int measure_rounds(const Program& brevora, const Program& floor) {
  std::vector<double> tray_ms, floor_tray_ms, working_set, floor_working_set;
  for (int round = 1; round <= kRounds; ++round) {
    auto floor_sample = measure(floor);
    if (!floor_sample) {
      print(format("round %d: %s", round, floor_sample.error().full_message().c_str()));
      return 1;
    }
    auto sample = measure(brevora);
    if (!sample) {
      print(format("round %d: %s", round, sample.error().full_message().c_str()));
      return 1;
    }
    print(
        format("round %d: start to tray icon %.0f ms (floor %.0f ms); idle working set %.1f MiB (floor %.1f MiB, "
               "Brevora's own %.1f MiB), peak %.1f MiB, private %.1f MiB (floor %.1f MiB); %s",
               round, sample->tray_ms, floor_sample->tray_ms, sample->working_set_mib, floor_sample->working_set_mib,
               sample->working_set_mib - floor_sample->working_set_mib, sample->peak_working_set_mib,
               sample->private_mib, floor_sample->private_mib, cpu_text(*sample).c_str()));
    tray_ms.push_back(sample->tray_ms);
    floor_tray_ms.push_back(floor_sample->tray_ms);
    working_set.push_back(sample->working_set_mib);
    floor_working_set.push_back(floor_sample->working_set_mib);
  }
  print(
      format("medians of %d: start to tray icon %.0f ms against %.0f ms for the floor; idle working set %.1f MiB "
             "against %.1f MiB for the floor; Brevora's own share of the idle working set %.1f MiB",
             kRounds, median(tray_ms), median(floor_tray_ms), median(working_set), median(floor_working_set),
             median(working_set) - median(floor_working_set)));
  return 0;
}

// Keeps the program idle for the host to measure it from outside, then
// ends it. The line printed once it is idle tells the host when to start.
int hold_idle(const Program& program, int seconds) {
  auto running = start_to_tray(program);
  if (!running) {
    print(running.error().full_message());
    return 1;
  }
  print(format("%s idle for %d s", program.name.c_str(), seconds));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop(program, *running);
  return 0;
}

}  // namespace

int main() {
  const auto args = process_arguments();
  // --hold-idle SECONDS [--floor] [brevora.exe]: one idle stretch, measured from outside.
  const bool hold = args.size() > 2 && args[1] == "--hold-idle";
  const bool hold_floor = hold && args.size() > 3 && args[3] == "--floor";
  // What follows the options is brevora.exe's path, as in the plain form.
  std::vector<std::string> exe_args = args;
  if (hold) exe_args.erase(exe_args.begin() + 1, exe_args.begin() + (hold_floor ? 4 : 3));
  keep_services_local();
  const Program brevora{"brevora.exe", brevora_path(exe_args), kTrayWindowClass, [](DWORD, HWND tray) {
                          // The tray's window belongs to the main thread, whose loop a WM_QUIT ends.
                          PostThreadMessageW(GetWindowThreadProcessId(tray, nullptr), WM_QUIT, 0, 0);
                        }};
  const Program floor{"tray_floor.exe", floor_path(), kFloorWindowClass,
                      [](DWORD, HWND tray) { PostMessageW(tray, WM_CLOSE, 0, 0); }};

  if (!hold)
    print("=== brevora.exe start-up and idle cost, " + std::to_string(kTriggers) +
          " triggers, beside tray_floor.exe (a tray icon and nothing else) ===");

  auto database = get_database();
  std::optional<std::string> first_run;
  {
    auto db = database.lock();
    remove_triggers(*db);
    if (auto seeded = seed_triggers(*db); !seeded) {
      print("cannot seed triggers: " + seeded.error().full_message());
      return 1;
    }
    if (auto value = get_setting(*db, "first_run_notification_shown"); value && *value) first_run = **value;
    // The first-run window would hold start-up until someone closes it.
    (void)set_setting(*db, "first_run_notification_shown", "true");
  }

  const int code = hold ? hold_idle(hold_floor ? floor : brevora, std::atoi(args[2].c_str()))
                        : measure_rounds(brevora, floor);

  auto db = database.lock();
  remove_triggers(*db);
  if (first_run) {
    (void)set_setting(*db, "first_run_notification_shown", *first_run);
  } else if (auto statement = db->prepare("DELETE FROM settings WHERE key = ?");
             statement && statement->bind_text(1, "first_run_notification_shown")) {
    (void)statement->run();
  }
  return code;
}
