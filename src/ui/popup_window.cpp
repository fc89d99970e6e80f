/*
 * Wraps two Win32 calls so that a failure comes back as an Error.
 */
#include "popup_window.h"

#include "win32.h"

namespace brevora {

Result<HWND> create_popup_window(const wchar_t* class_name, const wchar_t* title, int width, int height,
                                 HINSTANCE instance) {
  // Being layered, the window stays invisible even when shown until set_window_alpha has been
  // called once.
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE, class_name, title,
                                WS_POPUP, 0, 0, width, height, nullptr, nullptr, instance, nullptr);
  if (!window) return Error(windows_error_message(GetLastError()));
  return window;
}

Status set_window_alpha(HWND window, BYTE alpha) {
  // 255 is opaque; the colour key 0 is ignored without LWA_COLORKEY.
  if (!SetLayeredWindowAttributes(window, 0, alpha, LWA_ALPHA)) return Error(windows_error_message(GetLastError()));
  return success();
}

}  // namespace brevora
