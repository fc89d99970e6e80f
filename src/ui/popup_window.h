// Pop-up windows of the toasts and the overlay.
#pragma once

#include <windows.h>

#include "result.h"

namespace brevora {

// A top-most, layered, non-activating tool pop-up at (0, 0), hidden. The
// error carries the system's message.
Result<HWND> create_popup_window(const wchar_t* class_name, const wchar_t* title, int width, int height,
                                 HINSTANCE instance);
Status set_window_alpha(HWND window, BYTE alpha);

}  // namespace brevora
