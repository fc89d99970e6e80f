#include "typing_input.h"

#include <algorithm>
#include <cwctype>
#include <string>

#include "overlay.h"
#include "password_detection.h"
#include "win32.h"

namespace brevora {

namespace {

// The style bits of a window do not change while the same controls keep
// the focus, except in rare programs; they are read again after a focus
// change and at the latest after this long.
constexpr auto kStylesFresh = std::chrono::seconds(2);

// How long a program that has not yet taken its input is asked about it
// again at once.
constexpr auto kInputTakenEagerly = std::chrono::milliseconds(3);

// Sleep(1) lasts a whole tick of the system timer, 15.6 ms on Windows
// unless this process has raised its resolution, and a slow program is
// asked once per pause, before each piece of a long replacement. A
// high-resolution waitable timer (Windows 10 1803 and later) keeps the
// pause near a millisecond; where there is none, Sleep it is.
void pause_about_a_millisecond() {
  constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  thread_local UniqueHandle timer(CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS));
  LARGE_INTEGER due{};
  due.QuadPart = -10000;  // 1 ms from now, in units of 100 ns
  if (timer && SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE) &&
      WaitForSingleObject(timer.get(), INFINITE) == WAIT_OBJECT_0)
    return;
  Sleep(1);
}

}  // namespace

UINT SystemTypingInput::send_input(std::span<INPUT> inputs) {
  if (inputs.empty()) return 0;
  count();
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

KeyboardModifiers SystemTypingInput::modifiers(const KeyboardModifiers& seen_down) {
  // A key the hook never saw go down is not held; one it saw may have come
  // up unseen (on another desktop), so that one is asked about.
  auto held = [this](bool seen, int virtual_key) {
    if (!seen) return false;
    count();
    return (GetKeyState(virtual_key) & 0x8000) != 0;
  };
  return KeyboardModifiers{held(seen_down.shift, VK_SHIFT), held(seen_down.control, VK_CONTROL),
                           held(seen_down.alt, VK_MENU), held(seen_down.left_win, VK_LWIN),
                           held(seen_down.right_win, VK_RWIN)};
}

bool SystemTypingInput::has_password_style(HWND window) {
  count();
  return (GetWindowLongW(window, GWL_STYLE) & ES_PASSWORD) != 0;
}

// ES_PASSWORD is a style bit of edit controls only; on other classes the
// same bit means something else (an owner-drawn list box, a button's text
// side), so a focused control counts only when it is some kind of edit.
bool SystemTypingInput::is_password_edit(HWND window) {
  if (!window || !has_password_style(window)) return false;
  wchar_t name[64] = {};
  count();
  const int length = GetClassNameW(window, name, 64);
  if (length <= 0) return false;
  std::wstring lower(name, static_cast<size_t>(length));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
  return lower.find(L"edit") != std::wstring::npos;
}

FocusFacts SystemTypingInput::focus_facts() {
  // The foreground thread's focus, caret and active window in one question;
  // its active window is the foreground window.
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  count();
  FocusFacts facts;
  if (GetGUIThreadInfo(0, &info)) {
    facts.has_thread_info = true;
    facts.foreground = info.hwndActive;
    facts.focus = info.hwndFocus;
    facts.caret = info.hwndCaret;
    facts.caret_rect = info.rcCaret;
  } else {
    count();
    facts.foreground = GetForegroundWindow();
  }

  const Controls controls{facts.foreground, facts.focus, facts.caret};
  const uint64_t focus_changes = focus_change_count();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(styles_mutex_);
    if (styles_ && styles_->controls == controls && styles_->focus_changes == focus_changes &&
        now - styles_->read_at <= kStylesFresh) {
      facts.foreground_is_password = styles_->foreground_is_password;
      facts.control_is_password = styles_->control_is_password;
      return facts;
    }
  }
  facts.foreground_is_password = facts.foreground && has_password_style(facts.foreground);
  // The top-level window never carries the password style; the control
  // that has the keyboard focus (or the caret) does.
  facts.control_is_password = facts.has_thread_info && (is_password_edit(facts.focus) ||
                                                        (facts.caret != facts.focus && is_password_edit(facts.caret)));
  std::lock_guard lock(styles_mutex_);
  styles_ = KnownStyles{controls, focus_changes, now, facts.foreground_is_password, facts.control_is_password};
  return facts;
}

std::optional<POINT> SystemTypingInput::caret_on_screen(const FocusFacts& facts) {
  if (!facts.caret) return std::nullopt;
  POINT point{facts.caret_rect.left, facts.caret_rect.top};
  count();
  if (!ClientToScreen(facts.caret, &point)) return std::nullopt;
  return point;
}

std::optional<POINT> SystemTypingInput::cursor_position() {
  POINT cursor{};
  count();
  if (!GetCursorPos(&cursor)) return std::nullopt;
  return cursor;
}

bool SystemTypingInput::caret_at_client_origin(size_t trigger_length, HWND window, POINT point) {
  if (trigger_length >= 2 && window) count(2);
  return is_caret_at_client_origin(trigger_length, window, point.x, point.y);
}

void SystemTypingInput::show_preview(std::string_view trigger, std::string_view preview, std::string_view replacement,
                                     POINT at) {
  count();
  show_overlay(trigger, preview, replacement, at.x, at.y);
}

void SystemTypingInput::hide_preview() {
  count();
  hide_overlay();
}

void SystemTypingInput::wait(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

bool SystemTypingInput::wait_until_input_taken(HWND window, std::chrono::milliseconds limit,
                                               const std::function<bool()>& abandon) {
  // A thread takes its input before it paints: a pixel of the window made
  // to need painting is painted only once everything sent before has been
  // taken off the thread's queue. No other question tells another
  // program's backlog, and a click queued behind one moves the focus only
  // once the backlog is through.
  RECT pixel{0, 0, 1, 1};
  count();
  if (!window || !InvalidateRect(window, &pixel, FALSE)) return false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    count();
    if (!GetUpdateRect(window, nullptr, FALSE)) return true;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit || (abandon && abandon())) return false;
    // The answer usually comes within a few milliseconds, and the next
    // piece waits for it; a slow program is asked once a millisecond.
    if (waited < kInputTakenEagerly)
      Sleep(0);
    else
      pause_about_a_millisecond();
  }
}

SystemTypingInput& system_typing_input() {
  // Never destroyed: the hook may still run while the process exits.
  static SystemTypingInput* input = new SystemTypingInput();
  return *input;
}

}  // namespace brevora
