// Desktop toasts: short notices sent from any thread and shown by the main
// thread in a small top-most window near the bottom-right corner of the
// primary screen. A newer toast replaces the one on screen at once; a toast
// goes after 4 s unless the mouse rests on it, or when its close box is hit.
//
// Also the two window helpers that the overlay shares, and the system's
// dark-mode test.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace brevora {

inline constexpr wchar_t kToastWindowClass[] = L"NolmarkBrevoraToast";
inline constexpr wchar_t kToastWindowTitle[] = L"Brevora Toast";

struct ToastMessage {
  std::string title;  // "Brevora" for every toast the program sends
  std::string message;
  bool is_error = false;
};

// 0 information, 1 success, 3 error; 2 and above count as errors.
enum class ToastLevel : uint8_t { Info = 0, Success = 1, Error = 3 };

inline bool is_error_level(ToastLevel level) { return static_cast<uint8_t>(level) >= 2; }

// ---- Sending (any thread; never blocks) --------------------------------------

void send_toast(ToastMessage toast);
void show_toast(std::string message, bool is_error);
void show_toast_text(std::string_view message, bool is_error);
void show_toast_str(std::string_view message, ToastLevel level);
void show_toast_level(std::string message, ToastLevel level);

// ---- Start-up and the main thread --------------------------------------------

// Creates the channel; toasts sent before this are lost.
void init_toast_channel();
// The window class `NolmarkBrevoraToast`; a failed registration is ignored.
void register_toast_window_class(HINSTANCE instance);

// One main-loop step: shows every queued toast in turn (only the last stays
// on screen), then runs the auto-hide test.
void show_pending_toasts();
// Takes the next queued toast off the channel without showing it (tests of
// the code that sends toasts).
std::optional<ToastMessage> take_queued_toast();
void hide_toast();
void auto_hide_toast();
LRESULT CALLBACK toast_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The toast on screen, if any: its window and its texts.
HWND toast_window();
std::optional<ToastMessage> shown_toast();

// ---- Window helpers ------------------------------------------------------------

// A top-most, layered, non-activating tool pop-up at (0, 0), hidden. The
// error carries the system's message.
Result<HWND> create_popup_window(const wchar_t* class_name, const wchar_t* title, int width, int height,
                                 HINSTANCE instance);
Status set_window_alpha(HWND window, BYTE alpha);

}  // namespace brevora
