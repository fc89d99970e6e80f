// A small application to type into: a top-level window filled by a
// multi-line EDIT control that keeps the keyboard focus. Runs until closed.
// Prints {"event": "ready"} once the window is shown; a window it cannot make is told
// on the error stream, with the reason.
#include <windows.h>

#include <string>

#include "console.h"
#include "win32.h"

namespace {

constexpr wchar_t kHostClass[] = L"BrevoraTestEditHost";
HWND g_edit = nullptr;

LRESULT CALLBACK host_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (g_edit) MoveWindow(g_edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_SETFOCUS:
    case WM_ACTIVATE:
      if (g_edit) SetFocus(g_edit);
      return message == WM_ACTIVATE ? DefWindowProcW(window, message, wparam, lparam) : 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

int fail(const std::string& what) {
  brevora::write_stderr_line("edit_window_helper: " + what + ": " + brevora::windows_error_message(GetLastError()));
  return 1;
}

}  // namespace

int main() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = host_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kHostClass;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  if (!RegisterClassW(&window_class)) return fail("Failed to register the window class");

  HWND host = CreateWindowExW(0, kHostClass, L"Brevora Test Edit", WS_OVERLAPPEDWINDOW, 50, 50, 600, 400, nullptr,
                              nullptr, instance, nullptr);
  if (!host) return fail("Failed to create the window");
  g_edit = CreateWindowExW(0, L"EDIT", L"",
                           WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0,
                           600, 400, host, nullptr, instance, nullptr);
  if (!g_edit) return fail("Failed to create the edit control");
  SendMessageW(g_edit, EM_SETLIMITTEXT, 0, 0);
  ShowWindow(host, SW_SHOW);
  SetForegroundWindow(host);
  SetFocus(g_edit);
  brevora::write_stdout_line(R"({"event": "ready"})");

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
