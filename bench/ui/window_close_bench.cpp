// What a closed window leaves behind: the working set and the thread count
// of this process 10 s after the first-run window closes and 10 s after the
// triggers editor closes, beside the same process before it showed any
// window (a start that showed none), with the goal of 10 MiB and 2 threads.
// A graphics driver may run threads the system's thread list never shows
// (under Wine, the host's), so at each of the three points the program says
// "holding: NAME" and stays as it is for a few seconds: scripts/bench counts
// the threads and lists the mapped files from the host meanwhile.
// Needs a display; when a window cannot be shown or a figure cannot be read
// it says why and ends with exit code 1. The triggers editor reads this
// profile's database and changes nothing in it.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "database.h"
#include "first_run_window.h"
#include "result.h"
#include "text.h"
#include "triggers_editor.h"
#include "win32.h"
#include "window_host.h"

namespace brevora {
namespace {

constexpr DWORD kSettleMs = 10'000;
constexpr double kGoalMib = 10;
constexpr int kGoalThreads = 2;
constexpr DWORD kHoldMs = 5000;

struct Footprint {
  double working_set_mib = 0;
  int threads = 0;  // the system's thread list
};

int system_thread_count() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

Result<Footprint> footprint() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
    return Error("cannot read the working set", Error(windows_error_message(GetLastError())));
  Footprint result;
  result.working_set_mib = counters.WorkingSetSize / 1048576.0;
  result.threads = system_thread_count();
  if (result.threads == 0) return Error("cannot list the threads of this process");
  return result;
}

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string format(const char* pattern, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// This process's visible window of our own class with `title`.
HWND own_window(const char* title) {
  const std::wstring wide = to_wide(title);
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, L"BrevoraGuiWindow", wide.c_str()));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == GetCurrentProcessId() && IsWindowVisible(window)) return window;
  }
  return nullptr;
}

// Runs `show` (which returns once its window has closed) and closes the
// window titled `title` from another thread 2 s after it appeared, the way
// its close box would.
Status show_and_close(const char* title, const std::function<Status()>& show) {
  std::atomic<bool> done{false};
  std::atomic<bool> appeared{false};
  std::thread closer([&] {
    for (int i = 0; i < 1200 && !done; ++i) {
      if (HWND window = own_window(title)) {
        appeared = true;
        Sleep(2000);
        PostMessageW(window, WM_CLOSE, 0, 0);
        return;
      }
      Sleep(50);
    }
  });
  Status shown = show();
  done = true;
  closer.join();
  if (!shown) return shown;
  if (!appeared) return Error(std::string("the window \"") + title + "\" did not appear");
  return success();
}

void print_after(const char* what, const Footprint& before, const Footprint& after) {
  const double grown = after.working_set_mib - before.working_set_mib;
  print(format(
      "10 s after the %s closed: working set %.1f MiB (%+.1f MiB, goal within %.0f MiB), %d threads in the "
      "system's list (%+d, goal within %d)",
      what, after.working_set_mib, grown, kGoalMib, after.threads, after.threads - before.threads, kGoalThreads));
}

// Keeps the process as it is while the host looks at it.
void hold(const char* name) {
  print(std::string("holding: ") + name);
  Sleep(kHoldMs);
}

int run() {
  print("=== memory and threads after a window closes, beside the same process before any window ===");
  auto before = footprint();
  if (!before) {
    print("window_close_bench: cannot measure: " + before.error().full_message());
    return 1;
  }
  print(format("before any window: working set %.1f MiB, %d threads in the system's list", before->working_set_mib,
               before->threads));
  hold("before any window");

  if (auto shown = show_and_close(kFirstRunTitle, show_first_run_window); !shown) {
    print("window_close_bench: cannot measure: " + shown.error().full_message());
    return 1;
  }
  Sleep(kSettleMs);
  auto after_first_run = footprint();
  if (!after_first_run) {
    print("window_close_bench: cannot measure: " + after_first_run.error().full_message());
    return 1;
  }
  print_after("first-run window", *before, *after_first_run);
  hold("after the first-run window");

  auto editor = load_triggers_editor(get_database());
  if (!editor) {
    print("window_close_bench: cannot measure: " + editor.error().full_message());
    return 1;
  }
  if (auto shown = show_and_close("Triggers", [&] { return run_triggers_editor(*editor); }); !shown) {
    print("window_close_bench: cannot measure: " + shown.error().full_message());
    return 1;
  }
  Sleep(kSettleMs);
  auto after_editor = footprint();
  if (!after_editor) {
    print("window_close_bench: cannot measure: " + after_editor.error().full_message());
    return 1;
  }
  print_after("triggers editor", *before, *after_editor);
  hold("after the triggers editor");
  return 0;
}

}  // namespace
}  // namespace brevora

int main() {
  const int code = brevora::run();
  // Everything is printed. Ending here skips the unloading of the graphics
  // driver the windows left behind, which can stall under Wine and has
  // nothing to measure.
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  return code;
}
