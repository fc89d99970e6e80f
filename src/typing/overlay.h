// The pop-up that previews a matched replacement near the text caret: the
// program's icon, the text (masked for sensitive triggers) and a close box.
// It never takes the keyboard focus. A click on its body types the
// replacement as an accept key would; the close box dismisses the match.
// What either click does is the typing engine's, which installs both
// actions: the overlay knows nothing of the engine above it.
//
// The window belongs to the keyboard hook's thread, which creates it and
// runs its procedure. Any thread may show or hide the overlay: the calls
// record what the overlay should look like and, from any other thread, only
// post a request to the owner to apply it, so nobody ever waits for the
// owner and a burst of calls ends in the state of the last one.
//
// The overlay's state is its own, behind the functions below; none of its
// locks is ever taken while the typing engine's state is held, and nothing
// outside the overlay waits for one of them.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace brevora {

inline constexpr wchar_t kOverlayWindowClass[] = L"NolmarkBrevoraOverlay";
inline constexpr wchar_t kOverlayWindowTitle[] = L"Brevora Overlay";
inline constexpr int kOverlayCreateWidth = 500;
inline constexpr int kOverlayCreateHeight = 40;
inline constexpr BYTE kOverlayAlpha = 230;

// Registers `NolmarkBrevoraOverlay`, creates the hidden overlay window with
// its opacity and stores it in the state. The calling thread becomes the
// window's owner and must pump its messages.
Status create_overlay_window(HINSTANCE instance);
// Takes the window out of the state and destroys it; on the owner's thread.
void destroy_overlay_window();

// What the clicks on the overlay do. Both are called on the owner's thread,
// which is the keyboard hook's: they must not wait.
struct OverlayActions {
  // A click on the body: type `replacement` (always the real text, never
  // the mask) in place of `trigger`.
  std::function<void(std::string trigger, std::string replacement)> insert;
  // A click on the close box, before the overlay hides: the match is dismissed.
  std::function<void()> dismiss;
};
void install_overlay_actions(OverlayActions actions);

// Posted to the overlay window: bring it in line with the recorded state.
inline constexpr UINT kOverlayApplyMessage = WM_APP + 0x0B0;

// Shows or moves the overlay for a match; any thread, never waits.
void show_overlay(std::string_view trigger, std::string_view preview_text, std::string_view replacement, int32_t x,
                  int32_t y);
// Hides the overlay and forgets the match it showed; any thread, never waits.
void hide_overlay();

// Whether the overlay is shown for another foreground window than
// `foreground`. Never waits: false while the overlay is being changed.
bool overlay_shown_for_another_window(HWND foreground);

// The window, and the text last previewed, for tests and start-up checks.
std::optional<HWND> overlay_window();
std::string overlay_preview_text();

struct OverlaySize {
  int32_t width = 0;
  int32_t height = 0;
};
// The size for a preview text, measured with the overlay's font on `dc`: as
// wide as its widest line plus the icon's and the close box's margins,
// within 100-500 px, and as tall as the text wrapped at that width (at
// least 40 px).
OverlaySize measure_overlay_size(HDC dc, std::string_view preview_text);
// The font the overlay draws with; the caller deletes it.
HFONT create_overlay_font();
POINT compute_overlay_position(int32_t x, int32_t y, size_t trigger_length, int32_t width, int32_t height);

POINT cache_caret_position(HWND window, int32_t x, int32_t y);
// The recorded caret point for `window` if no older than `max_age`.
std::optional<POINT> cached_caret_position(HWND window, std::chrono::steady_clock::duration max_age);
// Whether a reported caret point is too suspicious to use: the screen
// origin, or the very edge of the window's client area, which is what
// applications without a real caret tend to report.
bool is_caret_at_client_origin(size_t trigger_length, HWND window, int32_t x, int32_t y);

LRESULT CALLBACK overlay_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace brevora
