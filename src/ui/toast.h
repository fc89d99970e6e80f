// Desktop toasts: short notices sent from any thread and shown by the main
// thread in a small top-most window near the bottom-right corner of the
// primary screen. A newer toast replaces the one on screen at once; a toast
// goes after 4 s unless the mouse rests on it, or when its close box is hit.
//
// The sending side lives in toast_queue.h, so that any subsystem can send a
// toast without knowing the window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "popup_window.h"
#include "result.h"
#include "toast_queue.h"

namespace brevora {

inline constexpr wchar_t kToastWindowClass[] = L"NolmarkBrevoraToast";
inline constexpr wchar_t kToastWindowTitle[] = L"Brevora Toast";

// ---- The main thread --------------------------------------------------------

// The window class `NolmarkBrevoraToast`; a failed registration is ignored.
void register_toast_window_class(HINSTANCE instance);

// One main-loop step: shows every queued toast in turn (only the last stays
// on screen), then runs the auto-hide test.
void show_pending_toasts();
void hide_toast();
void auto_hide_toast();
LRESULT CALLBACK toast_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The toast on screen, if any: its window and its texts.
HWND toast_window();
std::optional<ToastMessage> shown_toast();

}  // namespace brevora
