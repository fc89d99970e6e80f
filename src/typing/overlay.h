// The pop-up that previews a matched replacement near the text caret: the
// program's icon, the text (masked for sensitive triggers) and a close box.
// It never takes the keyboard focus. A click on its body types the
// replacement as an accept key would; the close box dismisses the match.
//
// The window belongs to the keyboard hook's thread, which creates it and
// runs its procedure. Any thread may show or hide the overlay: the calls
// record what the overlay should look like and, from any other thread, only
// post a request to the owner to apply it, so nobody ever waits for the
// owner and a burst of calls ends in the state of the last one.
//
// Every value of the overlay's state has its own lock; only show_overlay and
// the owner's applying hold one (the window) while taking the others, so no
// cycle can form, and none is ever taken while the typing engine's state is
// held.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "text.h"

namespace brevora {

inline constexpr wchar_t kOverlayWindowClass[] = L"NolmarkBrevoraOverlay";
inline constexpr wchar_t kOverlayWindowTitle[] = L"Brevora Overlay";
inline constexpr int kOverlayCreateWidth = 500;
inline constexpr int kOverlayCreateHeight = 40;
inline constexpr BYTE kOverlayAlpha = 230;

// One value of the overlay's state behind its own lock.
template <typename T>
struct LockedSlot {
  std::mutex mutex;
  T value{};

  T get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T new_value) {
    std::lock_guard lock(mutex);
    value = std::move(new_value);
  }
};

struct OverlayIcon {
  HICON handle = nullptr;
  bool created = false;
};

struct OverlayState {
  LockedSlot<std::optional<HWND>> window;
  LockedSlot<OverlayIcon> icon;
  LockedSlot<std::string> preview_text;
  // What a click on the body inserts: always the real replacement.
  LockedSlot<std::optional<std::string>> click_trigger;
  LockedSlot<std::optional<std::string>> click_replacement;
  // The foreground window at the moment the overlay was last shown.
  LockedSlot<std::optional<HWND>> target_window;
  LockedSlot<bool> close_hover;
  LockedSlot<bool> close_pressed;
  LockedSlot<bool> mouse_tracked;
  LockedSlot<int32_t> width{{}, 300};
  LockedSlot<int32_t> height{{}, 40};
  LockedSlot<std::optional<POINT>> caret_position;
  LockedSlot<std::optional<std::string>> trigger;
  // Whether the last call asked for the overlay to be on screen.
  LockedSlot<bool> shown;
};

OverlayState& overlay_state();

// The last caret point a reliable source gave, for the window it belongs to.
struct CaretRecord {
  HWND window = nullptr;
  int32_t x = 0;
  int32_t y = 0;
  std::optional<std::chrono::steady_clock::time_point> recorded_at;
};
LockedSlot<CaretRecord>& caret_cache();

// Registers `NolmarkBrevoraOverlay`, creates the hidden overlay window with
// its opacity and stores it in the state. The calling thread becomes the
// window's owner and must pump its messages.
Status create_overlay_window(HINSTANCE instance);
// Takes the window out of the state and destroys it; on the owner's thread.
void destroy_overlay_window();

// Posted to the overlay window: bring it in line with the recorded state.
inline constexpr UINT kOverlayApplyMessage = WM_APP + 0x0B0;

// Shows or moves the overlay for a match; any thread, never waits.
void show_overlay(std::string_view trigger, std::string_view preview_text, std::string_view replacement, int32_t x,
                  int32_t y);
// Hides the overlay and forgets the match it showed; any thread, never waits.
void hide_overlay();

struct OverlaySize {
  int32_t width = 0;
  int32_t height = 0;
};
// The size estimated from the text; the paint corrects the height.
OverlaySize overlay_size_for(std::string_view preview_text);
POINT compute_overlay_position(int32_t x, int32_t y, size_t trigger_length, int32_t width, int32_t height);

// Body of the thread a click on the overlay starts.
void run_overlay_insertion(std::string trigger, std::string replacement);

POINT cache_caret_position(HWND window, int32_t x, int32_t y);
// The recorded caret point for `window` if no older than `max_age`.
std::optional<POINT> cached_caret_position(HWND window, std::chrono::steady_clock::duration max_age);
// Whether a reported caret point is too suspicious to use: the screen
// origin, or the very edge of the window's client area, which is what
// applications without a real caret tend to report.
bool is_caret_at_client_origin(size_t trigger_length, HWND window, int32_t x, int32_t y);

LRESULT CALLBACK overlay_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace brevora
