// An application to type into, in a process of its own: a borderless window
// "Brevora Typing Target" at (200, 300), 600 x 270, with a multi-line edit
// control at (20, 20), 560 x 180, and a password edit control with
// ES_PASSWORD below it at (20, 220), 560 x 30 (client coordinates). The
// margins keep the caret off the window's client edges, which the overlay
// treats as an unreliable caret report.
// After every change of text or focus it writes the state file given as the
// first argument: {"edit": hex, "password": hex, "focus": "edit"|"password"|"other",
// "escapes": n}, texts as UTF-8 in hex, n the Escape key-downs the fields
// received. "--focus-password" starts in the password field. F12 empties
// the focused field.
#include <windows.h>

#include <string>
#include <vector>

#include "state_file.h"
#include "text.h"
#include "win32.h"

namespace {

constexpr wchar_t kClass[] = L"BrevoraTypingTarget";
HWND g_edit = nullptr;
HWND g_password = nullptr;
HWND g_focus_wanted = nullptr;
std::wstring g_state_path;
int g_escapes = 0;

std::string window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return brevora::to_utf8(text);
}

// `focus`: the control with the keyboard focus, or the one about to get it.
void write_state(HWND focus) {
  const std::string json = "{\"edit\": \"" + hex_of(window_text(g_edit)) + "\", \"password\": \"" +
                           hex_of(window_text(g_password)) + "\", \"focus\": \"" +
                           (focus == g_password ? "password"
                            : focus == g_edit   ? "edit"
                                                : "other") +
                           "\", \"escapes\": " + std::to_string(g_escapes) + "}\n";
  replace_state_file(g_state_path, json);
}

void write_state() { write_state(GetFocus()); }

WNDPROC g_edit_proc = nullptr;

// Focus changes are part of the state: inside the window, and away from it
// (the focus is then "other").
// F12 empties the field, so a test can start over without selecting text.
LRESULT CALLBACK edit_subclass(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_KEYDOWN && wparam == VK_F12) {
    SetWindowTextW(window, L"");
    // A multi-line edit control reports no change for WM_SETTEXT.
    write_state();
    return 0;
  }
  const LRESULT result = CallWindowProcW(g_edit_proc, window, message, wparam, lparam);
  if (message == WM_KEYDOWN && wparam == VK_ESCAPE) {
    ++g_escapes;
    write_state();
  }
  if (message == WM_SETFOCUS) write_state();
  if (message == WM_KILLFOCUS) write_state(reinterpret_cast<HWND>(wparam));
  return result;
}

LRESULT CALLBACK host_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wparam) == EN_CHANGE) write_state();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) != WA_INACTIVE && g_focus_wanted) SetFocus(g_focus_wanted);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

int main() {
  const auto arguments = brevora::process_arguments();
  if (arguments.size() < 2) return 2;
  g_state_path = brevora::to_wide(arguments[1]);
  const bool focus_password = arguments.size() > 2 && arguments[2] == "--focus-password";

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = host_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClass;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&window_class);

  HWND host = CreateWindowExW(0, kClass, L"Brevora Typing Target", WS_POPUP | WS_BORDER, 200, 300, 600, 270, nullptr,
                              nullptr, instance, nullptr);
  if (!host) return 1;
  g_edit = CreateWindowExW(0, L"EDIT", L"",
                           WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 20, 20,
                           560, 180, host, reinterpret_cast<HMENU>(1), instance, nullptr);
  g_password = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_PASSWORD | ES_AUTOHSCROLL, 20,
                               220, 560, 30, host, reinterpret_cast<HMENU>(2), instance, nullptr);
  if (!g_edit || !g_password) return 1;
  SendMessageW(g_edit, EM_SETLIMITTEXT, 0, 0);
  g_edit_proc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrW(g_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_subclass)));
  SetWindowLongPtrW(g_password, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_subclass));
  g_focus_wanted = focus_password ? g_password : g_edit;

  ShowWindow(host, SW_SHOW);
  SetForegroundWindow(host);
  SetFocus(g_focus_wanted);
  write_state();

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
