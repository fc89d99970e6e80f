#include "popup_window.h"

#include "win32.h"

namespace brevora {
namespace {

constexpr wchar_t kPopupOwnerClass[] = L"NolmarkBrevoraPopupOwner";

// The hidden window that owns this thread's pop-ups. A taskbar gives an
// owned window no button (Wine's skips only owned or invisible windows,
// whatever their tool style). Each thread has its own: a window owned
// across threads would join the two threads' input queues, and the overlay
// lives on the keyboard hook's thread. Windows go with the thread that made
// them, and so does this handle; a failure leaves the pop-ups unowned.
HWND popup_owner() {
  thread_local HWND owner = nullptr;
  if (owner && IsWindow(owner)) return owner;
  static const bool registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kPopupOwnerClass;
    return RegisterClassW(&window_class) != 0;
  }();
  if (!registered) return nullptr;
  // Top-level and never shown; not message-only, which cannot own windows.
  owner = CreateWindowExW(WS_EX_TOOLWINDOW, kPopupOwnerClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  return owner;
}

}  // namespace

Result<HWND> create_popup_window(const wchar_t* class_name, const wchar_t* title, int width, int height,
                                 HINSTANCE instance) {
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE, class_name, title,
                                WS_POPUP, 0, 0, width, height, popup_owner(), nullptr, instance, nullptr);
  if (!window) return Error(windows_error_message(GetLastError()));
  return window;
}

Status set_window_alpha(HWND window, BYTE alpha) {
  if (!SetLayeredWindowAttributes(window, 0, alpha, LWA_ALPHA)) return Error(windows_error_message(GetLastError()));
  return success();
}

}  // namespace brevora
