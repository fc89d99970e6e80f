// What the benchmarks that watch real windows share: a message pump with a
// deadline, another process's CPU time and tray window, and an edit control
// of the bench's own that typed keys land in.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "text.h"
#include "win32.h"

namespace brevora::bench {

using Clock = std::chrono::steady_clock;

// Dispatches this thread's messages until `done` or the limit.
inline void pump_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  MSG message;
  while (!done() && Clock::now() < deadline) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
}

inline double cpu_seconds(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](FILETIME t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

// A program's tray icon belongs to a hidden window of its own class, made
// just before the icon is added: a message-only one for the floor, a hidden
// top-level one for Brevora (which hears the shell's restart broadcast).
inline HWND window_of(DWORD process, const wchar_t* window_class) {
  for (HWND parent : {HWND_MESSAGE, HWND(nullptr)})
    for (HWND window = nullptr; (window = FindWindowExW(parent, window, window_class, nullptr)) != nullptr;) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner == process) return window;
    }
  return nullptr;
}

// An edit control in the foreground with the keyboard focus.
struct EditWindow {
  UniqueWindow host;
  HWND edit = nullptr;

  bool open(const wchar_t* title, RECT place, Clock::duration settle) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const int width = place.right - place.left;
    const int height = place.bottom - place.top;
    host.reset(CreateWindowExW(0, L"STATIC", title, WS_POPUP | WS_VISIBLE, place.left, place.top, width, height,
                               nullptr, nullptr, instance, nullptr));
    if (!host) return false;
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, width,
                           height, host.get(), nullptr, instance, nullptr);
    if (!edit) return false;
    SendMessageW(edit, EM_SETLIMITTEXT, 0, 0);
    return focus(settle);
  }
  bool focus(Clock::duration settle = std::chrono::milliseconds(50)) {
    SetForegroundWindow(host.get());
    SetFocus(edit);
    pump_until([] { return false; }, settle);
    return GetFocus() == edit;
  }
  size_t length() const { return static_cast<size_t>(GetWindowTextLengthW(edit)); }
  std::string text() const {
    std::wstring buffer(length() + 1, L'\0');
    const int got = GetWindowTextW(edit, buffer.data(), static_cast<int>(buffer.size()));
    buffer.resize(static_cast<size_t>(std::max(got, 0)));
    return to_utf8(buffer);
  }
  void clear() { SetWindowTextW(edit, L""); }
};

}  // namespace brevora::bench
