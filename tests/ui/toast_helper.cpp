// Runs the toast machinery as the program's main loop does: toasts are sent
// (some from another thread), and the main thread shows them once per pass
// while it pumps its messages. Prints one JSON line per event.
//
//   toast_helper three [hold-file]   three toasts from a worker thread in one pass
//   toast_helper wrap                one toast whose message wraps over several lines
//   toast_helper hover               the cursor rests on the toast past its time, then leaves
//   toast_helper close [hold-file]   one short toast; each click on it is reported
//
// With a hold file the cursor rests on the toast (which keeps it up) until
// that file exists, so a slow test can look at it at leisure; then the
// cursor leaves. Every mode ends when the toast is gone.
#include <windows.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "console.h"
#include "text.h"
#include "toast.h"
#include "win32.h"

namespace brevora {
namespace {

using Clock = std::chrono::steady_clock;

int g_created = 0;
int g_destroyed = 0;

bool is_toast_class(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return std::wstring_view(name) == kToastWindowClass;
}

// Counts the toast windows this thread creates and destroys.
LRESULT CALLBACK counting_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND && is_toast_class(reinterpret_cast<HWND>(wparam))) ++g_created;
  if (code == HCBT_DESTROYWND && is_toast_class(reinterpret_cast<HWND>(wparam))) ++g_destroyed;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Counts left clicks that reach this thread's windows.
int g_clicks = 0;
LRESULT CALLBACK click_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && wparam == WM_LBUTTONDOWN) ++g_clicks;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

void print(const nlohmann::json& line) { write_stdout_line(line.dump()); }

// One pass of the main loop: messages, then the toast step.
void main_loop_pass() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  show_pending_toasts();
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
}

template <typename Predicate>
bool run_until(Predicate done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    main_loop_pass();
  }
  return true;
}

nlohmann::json window_facts(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  const auto shown = shown_toast();
  return {{"rect", {rect.left, rect.top, rect.right, rect.bottom}},
          {"screen", {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}},
          {"window_thread_is_main", GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()},
          {"message", shown ? shown->message : ""},
          {"created", g_created},
          {"destroyed", g_destroyed}};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Lets the paint settle the window's height: settled once nothing is left
// to paint and the height held over a few passes. A wait of a fixed number
// of passes could outlast the toast's own timer on a loaded machine, and the
// facts would then be those of a window already gone. False when it went.
bool settle_height(HWND window) {
  int last = -1;
  int stable_passes = 0;
  run_until(
      [&] {
        if (!IsWindow(window)) return true;
        RECT rect{};
        GetWindowRect(window, &rect);
        const bool painted = !GetUpdateRect(window, nullptr, FALSE);
        stable_passes = painted && rect.bottom - rect.top == last ? stable_passes + 1 : 0;
        last = rect.bottom - rect.top;
        return stable_passes >= 3;
      },
      std::chrono::seconds(20));
  return IsWindow(window);
}

void rest_cursor_on(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  SetCursorPos(rect.left + 100, (rect.top + rect.bottom) / 2);
}

int run(const std::string& mode, const std::string& hold_file) {
  // Before start-up made the channel: lost, with a line on the error stream.
  show_toast("too early", false);

  init_toast_channel();
  register_toast_window_class(GetModuleHandleW(nullptr));
  HHOOK cbt = SetWindowsHookExW(WH_CBT, counting_hook, nullptr, GetCurrentThreadId());
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE, click_hook, nullptr, GetCurrentThreadId());

  if (mode == "three") {
    std::thread sender([] {
      show_toast("First", false);
      show_toast_level("Second", ToastLevel::Success);
      show_toast_str("Third", ToastLevel::Error);
    });
    sender.join();
  } else if (mode == "wrap") {
    std::string long_message;
    for (int i = 0; i < 12; ++i) long_message += "This message is long enough to wrap over several lines. ";
    show_toast(long_message, false);
  } else {
    show_toast(mode == "hover" ? "Rest the mouse here" : "Click the close box", false);
  }

  // One pass shows everything that was queued.
  const auto shown_at = Clock::now();
  main_loop_pass();
  HWND window = toast_window();
  if (!window) {
    print({{"event", "error"}, {"why", "no toast window after one pass"}});
    return 1;
  }
  if (mode == "wrap" && !settle_height(window)) {
    print({{"event", "error"}, {"why", "the toast was gone before its height settled"}});
    return 1;
  }
  nlohmann::json shown = window_facts(window);
  shown["event"] = "shown";
  print(shown);

  if (mode == "hover") {
    rest_cursor_on(window);
    run_until([&] { return seconds_since(shown_at) >= 5.5 || !toast_window(); }, std::chrono::seconds(30));
    print({{"event", "rested"}, {"still_shown", toast_window() != nullptr}, {"seconds", seconds_since(shown_at)}});
    SetCursorPos(5, 5);
  }

  const std::wstring hold_path = to_wide(hold_file);
  bool holding = !hold_file.empty();
  if (holding) rest_cursor_on(window);
  // Each click is reported after the pass that handled it.
  int reported_clicks = 0;
  const bool hidden = run_until(
      [&] {
        if (g_clicks != reported_clicks) {
          reported_clicks = g_clicks;
          print({{"event", "clicked"}, {"still_shown", toast_window() != nullptr}});
        }
        if (holding && GetFileAttributesW(hold_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
          holding = false;
          SetCursorPos(5, 5);
          print({{"event", "released"}, {"still_shown", toast_window() != nullptr}});
        }
        return toast_window() == nullptr;
      },
      std::chrono::seconds(600));
  print({{"event", hidden ? "hidden" : "timeout"},
         {"seconds", seconds_since(shown_at)},
         {"still_alive", IsWindow(window) != FALSE},
         {"created", g_created},
         {"destroyed", g_destroyed}});
  UnhookWindowsHookEx(mouse);
  UnhookWindowsHookEx(cbt);
  return hidden ? 0 : 1;
}

}  // namespace
}  // namespace brevora

int main() {
  const auto args = brevora::process_arguments();
  return brevora::run(args.size() > 1 ? args[1] : "three", args.size() > 2 ? args[2] : "");
}
