#include "overlay.h"

#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "installed.h"
#include "popup_window.h"
#include "text.h"
#include "ui_theme.h"
#include "win32.h"

namespace brevora {

namespace {

constexpr int kIconSize = 16;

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

OverlayState& overlay_state() {
  static OverlayState* state = new OverlayState();
  return *state;
}

// The last caret point a reliable source gave, for the window it belongs to.
struct CaretRecord {
  HWND window = nullptr;
  int32_t x = 0;
  int32_t y = 0;
  std::optional<std::chrono::steady_clock::time_point> recorded_at;
};

LockedSlot<CaretRecord>& caret_cache() {
  static LockedSlot<CaretRecord>* slot = new LockedSlot<CaretRecord>();
  return *slot;
}

Installed<OverlayActions> g_actions;

// Never deleted: the measuring and the painting share it for the whole run.
HFONT overlay_font() {
  static HFONT font = create_overlay_font();
  return font;
}

// Text as the overlay draws it: a tab or an ampersand is shown as it stands.
constexpr UINT kTextFormat = DT_WORDBREAK | DT_NOPREFIX;

struct Theme {
  COLORREF background;
  COLORREF border;
  COLORREF text;
  COLORREF close_highlight;
};

// The overlay contrasts with the system theme: light on a dark desktop.
constexpr Theme kOnDarkSystem{0xF3F3F3, 0xD0D0D0, 0x000000, 0xE0E0E0};
constexpr Theme kOnLightSystem{0x2D2D30, 0x404040, 0xFFFFFF, 0x3F3F41};

// Box-filters the decoded icon image down (or up) to 16 x 16, RGBA.
std::vector<uint8_t> icon_pixels_16(const RgbaImage& image) {
  std::vector<uint8_t> out(kIconSize * kIconSize * 4);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int x0 = x * image.width / kIconSize;
      const int y0 = y * image.height / kIconSize;
      const int x1 = std::max(x0 + 1, (x + 1) * image.width / kIconSize);
      const int y1 = std::max(y0 + 1, (y + 1) * image.height / kIconSize);
      unsigned sum[4] = {0, 0, 0, 0};
      unsigned count = 0;
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &image.pixels[(static_cast<size_t>(sy) * image.width + sx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          ++count;
        }
      uint8_t* q = &out[(static_cast<size_t>(y) * kIconSize + x) * 4];
      for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>(sum[c] / count);
    }
  }
  return out;
}

HICON make_overlay_icon() {
  std::optional<RgbaImage> image = load_window_icon();
  if (!image || image->width <= 0 || image->height <= 0 ||
      image->pixels.size() < static_cast<size_t>(image->width) * image->height * 4)
    return nullptr;
  auto icon = icon_from_rgba(icon_pixels_16(*image), kIconSize, kIconSize);
  return icon ? icon->release() : nullptr;
}

HICON overlay_icon() {
  auto& slot = overlay_state().icon;
  std::lock_guard lock(slot.mutex);
  if (!slot.value.created) {
    if (HICON icon = make_overlay_icon()) slot.value = OverlayIcon{icon, true};
  }
  return slot.value.handle;
}

void wipe_optional(std::optional<std::string>& text) {
  if (text) secure_clear(*text);
  text.reset();
}

bool in_close_box(int x, int y, int width) { return x >= width - 28 && x <= width - 8 && y >= 8 && y <= 28; }
bool in_body(int x, int y, int width, int height) { return x >= 36 && x <= width - 40 && y >= 8 && y <= height - 8; }

// The thread that created the window and runs its procedure.
std::atomic<DWORD> overlay_owner_thread{0};

// On the owner's thread, which alone measures and paints.
OverlaySize measure_preview(std::string_view text) {
  static HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old_font = overlay_font() ? SelectObject(dc, overlay_font()) : nullptr;
  const OverlaySize size = measure_overlay_size(dc, text);
  if (old_font) SelectObject(dc, old_font);
  return size;
}

// Brings the window in line with the recorded state; on the owner's thread.
void apply_overlay_state() {
  OverlayState& s = overlay_state();
  std::lock_guard window_lock(s.window.mutex);
  if (!s.window.value) return;
  const HWND window = *s.window.value;
  if (!s.shown.get()) {
    ShowWindow(window, SW_HIDE);
    return;
  }
  const std::optional<POINT> caret = s.caret_position.get();
  const std::optional<std::string> trigger = s.trigger.get();
  if (!caret || !trigger) return;
  const OverlaySize size = measure_preview(s.preview_text.get());
  s.width.set(size.width);
  s.height.set(size.height);
  const int32_t width = size.width;
  const int32_t height = size.height;
  const POINT place = compute_overlay_position(caret->x, caret->y, trigger->size(), width, height);
  SetWindowPos(window, HWND_TOPMOST, place.x, place.y, width, height, SWP_NOACTIVATE);
  ShowWindow(window, SW_SHOWNA);
  // A moved window of the same size keeps its old picture otherwise.
  InvalidateRect(window, nullptr, FALSE);
}

// The owner applies at once; any other thread leaves it to the owner, whose
// only work is its messages, so the caller never waits for it.
void present_overlay(HWND window) {
  if (GetCurrentThreadId() == overlay_owner_thread.load())
    apply_overlay_state();
  else
    PostMessageW(window, kOverlayApplyMessage, 0, 0);
}

}  // namespace

void install_overlay_actions(OverlayActions actions) { g_actions.install(std::move(actions)); }

std::optional<HWND> overlay_window() { return overlay_state().window.get(); }

std::string overlay_preview_text() { return overlay_state().preview_text.get(); }

bool overlay_shown_for_another_window(HWND foreground) {
  auto& slot = overlay_state().target_window;
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  return lock.owns_lock() && slot.value && *slot.value != foreground;
}

Status create_overlay_window(HINSTANCE instance) {
  WNDCLASSW overlay_class{};
  overlay_class.style = CS_HREDRAW | CS_VREDRAW;
  overlay_class.lpfnWndProc = overlay_window_proc;
  overlay_class.hInstance = instance;
  overlay_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  overlay_class.lpszClassName = kOverlayWindowClass;
  RegisterClassW(&overlay_class);
  auto window = create_popup_window(kOverlayWindowClass, kOverlayWindowTitle, kOverlayCreateWidth, kOverlayCreateHeight,
                                    instance);
  if (!window) return std::move(window).error().wrap("Failed to create overlay window");
  (void)set_window_alpha(*window, kOverlayAlpha);
  overlay_owner_thread.store(GetCurrentThreadId());
  overlay_state().window.set(*window);
  return success();
}

void destroy_overlay_window() {
  std::optional<HWND> window;
  {
    std::lock_guard lock(overlay_state().window.mutex);
    window = std::exchange(overlay_state().window.value, std::nullopt);
  }
  if (window) DestroyWindow(*window);
}

HFONT create_overlay_font() {
  return CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI Variable");
}

OverlaySize measure_overlay_size(HDC dc, std::string_view preview_text) {
  const std::wstring text = to_wide(preview_text);
  const int length = static_cast<int>(text.size());
  // Unwrapped, each line as wide as the font draws it: the widest decides.
  RECT extent{0, 0, 0, 0};
  DrawTextW(dc, text.c_str(), length, &extent, DT_CALCRECT | DT_NOPREFIX);
  const int32_t width = std::clamp<int32_t>(extent.right - extent.left + 76, 100, 500);
  // The text column as the paint uses it: a line wider than the cap wraps.
  RECT wrapped{36, 8, width - 40, 1000};
  const int height = DrawTextW(dc, text.c_str(), length, &wrapped, DT_CALCRECT | kTextFormat);
  return OverlaySize{width, std::max(40, height + 16)};
}

POINT compute_overlay_position(int32_t x, int32_t y, size_t trigger_length, int32_t width, int32_t height) {
  const int32_t screen_width = GetSystemMetrics(SM_CXSCREEN);
  const int32_t screen_height = GetSystemMetrics(SM_CYSCREEN);
  int64_t left = static_cast<int64_t>(x) - 8 * static_cast<int64_t>(trigger_length);
  if (left + width > screen_width) left = screen_width - width - 10;
  int64_t top = static_cast<int64_t>(y) - height - 8;
  if (top < 10) top = static_cast<int64_t>(y) + 25;
  if (top + height > screen_height) top = screen_height - height - 10;
  if (left <= 10) left = 10;
  return POINT{static_cast<LONG>(left), static_cast<LONG>(std::clamp<int64_t>(top, INT32_MIN, INT32_MAX))};
}

void show_overlay(std::string_view trigger, std::string_view preview_text, std::string_view replacement, int32_t x,
                  int32_t y) {
  OverlayState& s = overlay_state();
  HWND window;
  {
    std::lock_guard window_lock(s.window.mutex);
    if (!s.window.value) return;
    window = *s.window.value;
    {
      std::lock_guard lock(s.click_trigger.mutex);
      wipe_optional(s.click_trigger.value);
      s.click_trigger.value = std::string(trigger);
    }
    {
      std::lock_guard lock(s.click_replacement.mutex);
      wipe_optional(s.click_replacement.value);
      s.click_replacement.value = std::string(replacement);
    }
    s.target_window.set(GetForegroundWindow());
    s.caret_position.set(POINT{x, y});
    s.trigger.set(std::string(trigger));
    s.preview_text.set(std::string(preview_text));
    s.shown.set(true);
  }
  present_overlay(window);
}

void hide_overlay() {
  OverlayState& s = overlay_state();
  std::optional<HWND> window;
  {
    // Under the window's lock, as in show_overlay: a show on another thread
    // comes wholly before or wholly after this.
    std::lock_guard window_lock(s.window.mutex);
    window = s.window.value;
    s.shown.set(false);
    {
      std::lock_guard lock(s.click_trigger.mutex);
      wipe_optional(s.click_trigger.value);
    }
    {
      std::lock_guard lock(s.click_replacement.mutex);
      wipe_optional(s.click_replacement.value);
    }
    s.target_window.set(std::nullopt);
    s.caret_position.set(std::nullopt);
    s.trigger.set(std::nullopt);
    s.close_hover.set(false);
    s.close_pressed.set(false);
  }
  if (window) present_overlay(*window);
}

POINT cache_caret_position(HWND window, int32_t x, int32_t y) {
  if (window) caret_cache().set(CaretRecord{window, x, y, std::chrono::steady_clock::now()});
  return POINT{x, y};
}

std::optional<POINT> cached_caret_position(HWND window, std::chrono::steady_clock::duration max_age) {
  const CaretRecord record = caret_cache().get();
  if (!window || !record.recorded_at || record.window != window) return std::nullopt;
  if (std::chrono::steady_clock::now() - *record.recorded_at > max_age) return std::nullopt;
  return POINT{record.x, record.y};
}

bool is_caret_at_client_origin(size_t trigger_length, HWND window, int32_t x, int32_t y) {
  if (trigger_length < 2) return false;
  if (std::abs(static_cast<int64_t>(x)) <= 2 && std::abs(static_cast<int64_t>(y)) <= 2) return true;
  if (!window) return false;
  RECT client{};
  if (!GetClientRect(window, &client)) return false;
  POINT origin{0, 0};
  if (!ClientToScreen(window, &origin)) return false;
  return std::abs(static_cast<int64_t>(x) - origin.x) < 3 || std::abs(static_cast<int64_t>(y) - origin.y) < 3;
}

namespace {

void paint_overlay(HWND hwnd) {
  OverlayState& s = overlay_state();
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  const std::wstring text = to_wide(s.preview_text.get());
  const int32_t width = s.width.get();
  const int32_t old_height = s.height.get();
  HICON icon = overlay_icon();
  const Theme theme = is_dark_mode() ? kOnDarkSystem : kOnLightSystem;

  HBRUSH background = CreateSolidBrush(theme.background);
  HPEN border = CreatePen(PS_SOLID, 1, theme.border);
  HGDIOBJ old_brush = SelectObject(dc, background);
  RECT fill{0, 0, width, old_height};
  FillRect(dc, &fill, background);
  HGDIOBJ old_pen = SelectObject(dc, border);
  RoundRect(dc, 0, 0, width, old_height, 12, 12);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, theme.text);
  HFONT font = overlay_font();
  HGDIOBJ old_font = font ? SelectObject(dc, font) : nullptr;

  RECT measure{36, 8, width - 40, 1000};
  const int text_height =
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measure, DT_CALCRECT | kTextFormat);
  const int32_t height = std::max(40, text_height + 16);
  s.height.set(height);

  HBRUSH highlight = nullptr;
  HPEN cross = nullptr;
  if (std::optional<HWND> window = s.window.get()) {
    RECT rect{};
    if (GetWindowRect(*window, &rect) && rect.bottom - rect.top != height) {
      POINT place{rect.left, rect.top};
      const std::optional<POINT> caret = s.caret_position.get();
      const std::optional<std::string> trigger = s.trigger.get();
      if (caret && trigger) place = compute_overlay_position(caret->x, caret->y, trigger->size(), width, height);
      SetWindowPos(*window, HWND_TOPMOST, place.x, place.y, width, height, SWP_NOACTIVATE);
    }
    const int top = (height - text_height - 16) / 2 + 8;
    if (icon) DrawIconEx(dc, 12, top + (text_height - 16) / 2, icon, 16, 16, 0, nullptr, DI_NORMAL);
    RECT text_rect{36, top, width - 40, top + text_height};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &text_rect, kTextFormat);
    if (s.close_hover.get() || s.close_pressed.get()) {
      highlight = CreateSolidBrush(theme.close_highlight);
      SelectObject(dc, highlight);
      RoundRect(dc, width - 28, 8, width - 8, 28, 4, 4);
    }
    // In the text's colour: black would vanish into the dark box of the light theme.
    cross = CreatePen(PS_SOLID, 1, theme.text);
    SelectObject(dc, cross);
    MoveToEx(dc, width - 22, 14, nullptr);
    LineTo(dc, width - 14, 22);
    MoveToEx(dc, width - 14, 14, nullptr);
    LineTo(dc, width - 22, 22);
  }

  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  if (old_font) SelectObject(dc, old_font);
  if (highlight) DeleteObject(highlight);
  if (cross) DeleteObject(cross);
  DeleteObject(background);
  DeleteObject(border);
  EndPaint(hwnd, &paint);
}

void on_mouse_move(HWND window, int x, int y) {
  OverlayState& s = overlay_state();
  {
    std::lock_guard lock(s.mouse_tracked.mutex);
    if (!s.mouse_tracked.value) {
      s.mouse_tracked.value = true;
      TRACKMOUSEEVENT track{};
      track.cbSize = sizeof(track);
      track.dwFlags = TME_LEAVE;
      track.hwndTrack = window;
      TrackMouseEvent(&track);
    }
  }
  const bool hover = in_close_box(x, y, s.width.get());
  bool changed = false;
  {
    std::lock_guard lock(s.close_hover.mutex);
    if (s.close_hover.value != hover) {
      s.close_hover.value = hover;
      changed = true;
    }
  }
  if (changed) InvalidateRect(window, nullptr, FALSE);
}

void on_button_up(HWND window, int x, int y) {
  OverlayState& s = overlay_state();
  s.close_pressed.set(false);
  InvalidateRect(window, nullptr, FALSE);
  const int32_t width = s.width.get();
  const int32_t height = s.height.get();
  const OverlayActions actions = g_actions.get();
  if (in_close_box(x, y, width)) {
    if (actions.dismiss) actions.dismiss();
    hide_overlay();
    return;
  }
  if (!in_body(x, y, width, height)) return;
  std::optional<std::string> trigger = s.click_trigger.get();
  std::optional<std::string> replacement = s.click_replacement.get();
  if (!trigger || !replacement || !actions.insert) {
    wipe_optional(trigger);
    wipe_optional(replacement);
    return;
  }
  hide_overlay();
  // Queued, not typed here: the typing goes on beside this thread, which
  // serves the keyboard hook.
  actions.insert(std::move(*trigger), std::move(*replacement));
}

}  // namespace

LRESULT CALLBACK overlay_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const int x = GET_X_LPARAM(lparam);
  const int y = GET_Y_LPARAM(lparam);
  switch (message) {
    case WM_MOUSEACTIVATE:
      // A click must never take the focus from the application being typed in.
      return MA_NOACTIVATE;
    case WM_MOUSEMOVE:
      on_mouse_move(window, x, y);
      return 0;
    case WM_LBUTTONDOWN:
      if (in_close_box(x, y, overlay_state().width.get())) {
        overlay_state().close_pressed.set(true);
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      on_button_up(window, x, y);
      return 0;
    case WM_MOUSELEAVE:
      overlay_state().close_hover.set(false);
      overlay_state().mouse_tracked.set(false);
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_PAINT:
      paint_overlay(window);
      return 0;
    case kOverlayApplyMessage:
      apply_overlay_state();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace brevora
