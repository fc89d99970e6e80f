// A window that a taskbar shows a button for (a visible pop-up with no
// owner), shown without taking the foreground, until the process is ended.
// Tests start it after what they look at: once its button is on the
// taskbar, the taskbar has caught up with every window shown before it.
//
//   taskbar_probe_helper TITLE
#include <windows.h>

#include "text.h"
#include "win32.h"

int main() {
  const auto args = brevora::process_arguments();
  if (args.size() != 2) return 2;
  const std::wstring title = brevora::to_wide(args[1]);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"STATIC", title.c_str(), WS_POPUP, 0, 0, 40, 20,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) return 3;
  ShowWindow(window, SW_SHOWNA);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
