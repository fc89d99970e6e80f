// Two themed windows at once, "Window A" on the main thread and "Window B"
// on a second thread, for the end-to-end test of the window host. Each has
// a text field and its own panel colour; Escape closes a window. While the
// windows run, the main thread also has a low-level keyboard hook and a
// hidden window that another thread posts to, so the test can see that the
// window's loop serves them. First of all "Window Q" opens with a quit
// request already queued: it must close at once and leave the request for
// the caller's loop.
//
// At the end it prints, one line each:
//   A text=<typed> frames=<n> own_context=<1|0>
//   B text=<typed> frames=<n> own_context=<1|0>
//   hook_keys=<n> posted=<n served while A ran> quit_reposted=<1|0>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "console.h"
#include "ui_theme.h"
#include "window_host.h"

namespace brevora {
namespace {

std::atomic<int> hook_keys{0};
std::atomic<int> posted_seen{0};
constexpr UINT kPing = WM_APP + 1;

LRESULT CALLBACK count_keys(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && (wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN)) ++hook_keys;
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK receiver_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPing) {
    ++posted_seen;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

struct Report {
  std::string text;
  uint64_t frames = 0;
  bool own_context = true;
};

class TestWindow final : public WindowApp {
 public:
  TestWindow(const char* label, Colour fill, Report& report)
      : label_(label), fill_(fill), report_(report), context_(ImGui::GetCurrentContext()) {}

  void update(WindowContext& window) override {
    if (ImGui::GetCurrentContext() != context_) report_.own_context = false;
    Visuals visuals = themed_visuals();
    visuals.panel_fill = fill_;
    set_visuals(visuals);
    begin_central_panel();
    centered_text(label_, kTextStyles.heading);
    gap(10);
    // Escape closes; the text field does not see it, since a field that
    // takes Escape reverts what was typed.
    const bool escape = key_pressed(ImGuiKey_Escape);
    if (escape) window.close();
    if (window.frame_number() == 0) ImGui::SetKeyboardFocusHere();
    if (!escape) ImGui::InputText("##text", buffer_, sizeof buffer_);
    gap(10);
    centered_text(std::string("Typed: ") + buffer_, kTextStyles.body);
    end_central_panel();
    report_.text = buffer_;
    report_.frames = window.frame_number() + 1;
  }

 private:
  const char* label_;
  Colour fill_;
  Report& report_;
  ImGuiContext* context_;
  char buffer_[64] = {};
};

Status open_test_window(const char* title, ImVec2 position, Colour fill, Report& report) {
  WindowOptions options;
  options.title = title;
  options.inner_size = ImVec2(300, 200);
  options.position = position;
  options.resizable = false;
  options.icon = load_window_icon();
  return run_window(options, [&](WindowContext&) -> std::unique_ptr<WindowApp> {
    apply_theme();
    return std::make_unique<TestWindow>(title, fill, report);
  });
}

void print_report(const char* name, const Report& report) {
  write_stdout_line(std::string(name) + " text=" + report.text + " frames=" + std::to_string(report.frames) +
                    " own_context=" + (report.own_context ? "1" : "0"));
}

int run() {
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, count_keys, nullptr, 0);
  WNDCLASSW receiver_class{};
  receiver_class.lpfnWndProc = receiver_proc;
  receiver_class.hInstance = GetModuleHandleW(nullptr);
  receiver_class.lpszClassName = L"BrevoraTestReceiver";
  RegisterClassW(&receiver_class);
  HWND receiver = CreateWindowExW(0, receiver_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  receiver_class.hInstance, nullptr);

  std::atomic<bool> running{true};
  std::thread pinger([&] {
    while (running) {
      PostMessageW(receiver, kPing, 0, 0);
      Sleep(50);
    }
  });

  Report a, b, q;
  // A quit request taken by a window's loop must still reach this loop.
  PostQuitMessage(7);
  Status quit_status = open_test_window("Window Q", ImVec2(60, 400), rgb(0xFFFFFF), q);
  MSG message;
  bool quit_reposted = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) && message.wParam == 7;

  Status b_status = success();
  std::atomic<bool> b_done{false};
  std::thread second([&] {
    b_status = open_test_window("Window B", ImVec2(420, 100), rgb(0xD0E8FF), b);
    b_done = true;
  });
  Status a_status = open_test_window("Window A", ImVec2(60, 100), rgb(0xFFE0D0), a);
  // Served by window A's loop, the only one on this thread meanwhile.
  const int posted_during_a = posted_seen.load();

  // The main thread keeps serving its hook while B runs on.
  while (!b_done) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  second.join();
  running = false;
  pinger.join();
  // Messages posted while no window ran are served here.
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  if (hook) UnhookWindowsHookEx(hook);

  print_report("A", a);
  print_report("B", b);
  write_stdout_line("hook_keys=" + std::to_string(hook_keys.load()) + " posted=" + std::to_string(posted_during_a) +
                    " quit_reposted=" + (quit_reposted ? "1" : "0"));
  for (const Status* status : {&a_status, &b_status, &quit_status})
    if (!*status) {
      write_stderr_line(status->error().full_message());
      return 1;
    }
  return 0;
}

}  // namespace
}  // namespace brevora

int main() { return brevora::run(); }
