/*
 * Turns queued toasts into one popup window at a time. show_one destroys the previous window,
 * stores the new toast in process-wide slots and opens a window, whose procedure paints from those
 * slots and keeps the hover state there. The timer, the main loop, a click on the close box and
 * the mouse leaving can each end in hide_toast, which destroys the window and clears the time and
 * hover slots. Showing and hiding must stay on one thread, since Windows lets only the creating
 * thread destroy a window.
 */
#include "toast.h"

#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "console.h"
#include "logging.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kToastWidth = 350;
constexpr int kToastMinHeight = 50;
constexpr UINT_PTR kToastTimerId = 1;
constexpr UINT kToastTimerMs = 100;
constexpr int64_t kDisplaySeconds = 4;

constexpr RECT kCloseBox{322, 8, 342, 28};

// A value behind its own lock; no two of these are ever held together.
template <typename T>
class Guarded {
 public:
  // Returns a copy, so no lock is held while the caller uses the value. Window calls can re-enter
  // the window procedure, which reads the same slots, and a mutex still held would then deadlock.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Swaps under one lock, so the old value comes back with no gap between a get and a set; the
  // mouse handlers use it to act only on a change.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct ToastTexts {
  std::string title;
  std::string message;
};

// Process-wide and never destroyed: senders on other threads may still run
// while the process exits.
struct ToastSlots {
  Guarded<HWND> window;
  Guarded<ToastTexts> texts;
  Guarded<bool> is_error;
  // Emptied by hide_toast, while the texts stay behind; shown_toast therefore tests this slot and
  // not the texts.
  Guarded<std::optional<Clock::time_point>> appeared_at;
  Guarded<bool> close_box_hovered;
  Guarded<bool> mouse_tracked;
};

ToastSlots& slots() {
  static ToastSlots* instance = new ToastSlots;
  return *instance;
}

int screen_width() { return GetSystemMetrics(SM_CXSCREEN); }
int screen_height() { return GetSystemMetrics(SM_CYSCREEN); }

bool display_time_over() {
  const auto appeared = slots().appeared_at.get();
  if (!appeared) return false;
  // The cast drops the fraction: 3.9 s counts as 3 and keeps the toast, 4.0 s counts as 4 and ends
  // it.
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *appeared).count() >= kDisplaySeconds;
}

bool in_close_box(int x, int y) {
  return x >= kCloseBox.left && x <= kCloseBox.right && y >= kCloseBox.top && y <= kCloseBox.bottom;
}

void show_one(ToastMessage toast) {
  // What the user was told, for the debug log: the window itself only paints.
  log_debug(std::string(toast.is_error ? "[TOAST] [error] " : "[TOAST] ") + toast.message);
  // Must come before the slots are filled: it clears appeared_at, and would otherwise wipe the new
  // toast's start time.
  hide_toast();
  ToastSlots& s = slots();
  s.texts.set(ToastTexts{std::move(toast.title), std::move(toast.message)});
  s.is_error.set(toast.is_error);
  s.appeared_at.set(Clock::now());

  HWND window = s.window.get();
  if (!window) {
    auto created = create_popup_window(kToastWindowClass, kToastWindowTitle, kToastWidth, kToastMinHeight,
                                       GetModuleHandleW(nullptr));
    if (!created) {
      write_stderr_line("Failed to create toast window: " + created.error().message());
      return;
    }
    window = *created;
    s.window.set(window);
  }
  // Leaves 370 - 350 = 20 pixels to the right and 120 - 50 = 70 below; paint keeps that 70 when it
  // changes the height.
  SetWindowPos(window, HWND_TOPMOST, screen_width() - 370, screen_height() - 120, kToastWidth, kToastMinHeight,
               SWP_NOACTIVATE);
  (void)set_window_alpha(window, 255);
  SetTimer(window, kToastTimerId, kToastTimerMs, nullptr);
  // SW_SHOWNA, like SWP_NOACTIVATE above, leaves the keyboard focus where the user is working.
  ShowWindow(window, SW_SHOWNA);
}

struct ToastColours {
  COLORREF background;
  COLORREF text;
  COLORREF close_hover_fill;
  COLORREF close_glyph;
};

ToastColours colours(bool dark, bool hovered) {
  ToastColours c = dark ? ToastColours{RGB(48, 45, 45), RGB(255, 255, 255), RGB(65, 63, 63), RGB(179, 179, 179)}
                        : ToastColours{RGB(243, 243, 243), RGB(0, 0, 0), RGB(224, 224, 224), RGB(117, 119, 116)};
  if (hovered) c.close_glyph = c.text;
  return c;
}

HFONT create_toast_font(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI Variable");
}

int measure(HDC dc, const std::wstring& text, RECT area) {
  DrawTextW(dc, text.c_str(), -1, &area, DT_CALCRECT | DT_WORDBREAK);
  return area.bottom - area.top;
}

void paint(HWND painted) {
  ToastSlots& s = slots();
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(painted, &ps);
  if (!dc) return;
  const ToastTexts texts = s.texts.get();
  const std::wstring title = to_wide(texts.title);
  const std::wstring message = to_wide(texts.message);
  const bool hovered = s.close_box_hovered.get();
  const ToastColours c = colours(is_dark_mode(), hovered);

  SetTextColor(dc, c.text);
  SetBkMode(dc, TRANSPARENT);
  UniqueGdiObject title_font(create_toast_font(-13, FW_SEMIBOLD));
  UniqueGdiObject message_font(create_toast_font(-12, FW_NORMAL));
  HGDIOBJ original_font = SelectObject(dc, title_font.get());
  const int title_height = measure(dc, title, RECT{12, 8, 338, 1000});
  SelectObject(dc, message_font.get());
  const int message_height = measure(dc, message, RECT{12, title_height + 12, 338, 1000});
  // The 20 is the 12 pixels added above the message (8 over the title, 4 between the two) plus 8
  // below it. Heights of 17 and 32 give 69; heights of 14 and 14 give 48, raised to 50.
  const int height = std::max(kToastMinHeight, title_height + message_height + 20);

  UniqueGdiObject background;
  UniqueGdiObject hover_fill;
  UniqueGdiObject glyph_pen;
  HGDIOBJ original_brush = nullptr;
  HGDIOBJ original_pen = nullptr;
  if (HWND window = s.window.get()) {
    RECT bounds;
    // The wrapped height is known only once the text is measured, so painting resizes the window.
    // CS_VREDRAW then invalidates the whole client area, and the next paint finds the height right
    // and does not resize again.
    if (GetWindowRect(window, &bounds) && bounds.bottom - bounds.top != height)
      SetWindowPos(window, HWND_TOPMOST, screen_width() - 370, screen_height() - height - 70, kToastWidth, height,
                   SWP_NOACTIVATE);
    background.reset(CreateSolidBrush(c.background));
    const RECT fill{0, 0, kToastWidth, height};
    FillRect(dc, &fill, static_cast<HBRUSH>(background.get()));

    SelectObject(dc, title_font.get());
    RECT title_area{12, 8, 338, 8 + title_height};
    DrawTextW(dc, title.c_str(), -1, &title_area, DT_WORDBREAK);
    SelectObject(dc, message_font.get());
    RECT message_area{12, title_height + 12, 338, title_height + message_height + 12};
    DrawTextW(dc, message.c_str(), -1, &message_area, DT_WORDBREAK);

    if (hovered) {
      hover_fill.reset(CreateSolidBrush(c.close_hover_fill));
      original_brush = SelectObject(dc, hover_fill.get());
      RoundRect(dc, kCloseBox.left, kCloseBox.top, kCloseBox.right, kCloseBox.bottom, 4, 4);
    }
    glyph_pen.reset(CreatePen(PS_SOLID, 1, c.close_glyph));
    original_pen = SelectObject(dc, glyph_pen.get());
    MoveToEx(dc, 328, 14, nullptr);
    LineTo(dc, 336, 22);
    MoveToEx(dc, 336, 14, nullptr);
    LineTo(dc, 328, 22);
  }
  // GDI cannot delete an object still selected into a device context, so the originals go back
  // before the owners above leave scope.
  if (original_pen) SelectObject(dc, original_pen);
  if (original_brush) SelectObject(dc, original_brush);
  SelectObject(dc, original_font);
  EndPaint(painted, &ps);
}

void on_mouse_move(HWND window, LPARAM lparam) {
  ToastSlots& s = slots();
  // One WM_MOUSELEAVE uses up the tracking request, so it is made once per visit of the mouse, and
  // on_mouse_leave resets the flag for the next.
  if (!s.mouse_tracked.exchange(true)) {
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window, 0};
    TrackMouseEvent(&track);
  }
  const bool over = in_close_box(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
  if (s.close_box_hovered.exchange(over) != over) InvalidateRect(window, nullptr, FALSE);
}

void on_mouse_leave(HWND window) {
  ToastSlots& s = slots();
  s.close_box_hovered.set(false);
  s.mouse_tracked.set(false);
  // A toast whose time ran out under the mouse goes at once; a younger one is only repainted
  // without the hover look.
  if (display_time_over()) {
    hide_toast();
  } else {
    InvalidateRect(window, nullptr, FALSE);
  }
}

}  // namespace

// ---- Main thread -----------------------------------------------------------------

void register_toast_window_class(HINSTANCE instance) {
  // The background brush stays null, so Windows erases nothing and paint has to fill the whole
  // client area itself.
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = toast_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kToastWindowClass;
  RegisterClassW(&window_class);
}

// Each take releases the queue's lock before the toast is shown, so senders are not held up by
// window work and may add toasts while this loop runs.
void show_pending_toasts() {
  while (auto toast = take_queued_toast()) show_one(std::move(*toast));
  auto_hide_toast();
}

void auto_hide_toast() {
  ToastSlots& s = slots();
  if (!s.appeared_at.get()) return;
  HWND window = s.window.get();
  if (!window) return;
  POINT cursor;
  RECT bounds;
  if (GetCursorPos(&cursor) && GetWindowRect(window, &bounds) && cursor.x >= bounds.left && cursor.x <= bounds.right &&
      cursor.y >= bounds.top && cursor.y <= bounds.bottom)
    return;
  if (display_time_over()) hide_toast();
}

void hide_toast() {
  ToastSlots& s = slots();
  if (HWND window = s.window.get()) KillTimer(window, kToastTimerId);
  // The slot is emptied before the window is destroyed, so a message handled during DestroyWindow
  // finds no window to destroy a second time.
  if (HWND window = s.window.take()) {
    ShowWindow(window, SW_HIDE);
    DestroyWindow(window);
  }
  s.appeared_at.set(std::nullopt);
  s.mouse_tracked.set(false);
  s.close_box_hovered.set(false);
}

LRESULT CALLBACK toast_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_TIMER:
      if (wparam == kToastTimerId) auto_hide_toast();
      return 0;
    case WM_MOUSEMOVE:
      on_mouse_move(window, lparam);
      return 0;
    case WM_LBUTTONDOWN:
      if (in_close_box(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam))) hide_toast();
      return 0;
    case WM_MOUSELEAVE:
      on_mouse_leave(window);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND toast_window() { return slots().window.get(); }

std::optional<ToastMessage> shown_toast() {
  ToastSlots& s = slots();
  if (!s.appeared_at.get()) return std::nullopt;
  ToastTexts texts = s.texts.get();
  return ToastMessage{std::move(texts.title), std::move(texts.message), s.is_error.get()};
}

}  // namespace brevora
