// Everything the typing engine asks of or does to the system, behind one
// small interface: the injected input, the keyboard's modifier state, the
// facts about the focused control, the caret sources and the overlay. The
// program uses the system's; tests give one of their own that records the
// input and hands injected events back to the hook procedure, as the system
// does.
//
// Each question is asked once per key and the answer passed on as plain
// data: under Wine every call of this kind is a round trip to the
// wineserver, and the hook sits in the path of every key on the desktop.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace brevora {

// The keys that count for the typed buffer, at the moment of the key-down.
struct KeyboardModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool left_win = false;
  bool right_win = false;

  // Ctrl, Alt or either Windows key: the key is a shortcut, not typing.
  bool chord() const { return control || alt || left_win || right_win; }
};

// The foreground window and the control with the keyboard focus.
struct FocusFacts {
  HWND foreground = nullptr;
  bool foreground_is_password = false;  // the foreground window has ES_PASSWORD
  bool has_thread_info = false;         // the foreground thread's focus and caret could be read
  HWND focus = nullptr;
  HWND caret = nullptr;
  bool control_is_password = false;  // the focused or caret control is an edit with ES_PASSWORD
  RECT caret_rect{};                 // client coordinates of `caret`
};

class TypingInput {
 public:
  virtual ~TypingInput() = default;

  // Hands keyboard records to the system; how many it took.
  virtual UINT send_input(std::span<INPUT> inputs) = 0;
  // The modifier keys held, given those the hook has seen go down and not
  // up: only those are asked about.
  virtual KeyboardModifiers modifiers(const KeyboardModifiers& seen_down) = 0;
  virtual FocusFacts focus_facts() = 0;
  // The caret of `facts` on the screen, when there is one.
  virtual std::optional<POINT> caret_on_screen(const FocusFacts& facts) = 0;
  virtual std::optional<POINT> cursor_position() = 0;
  // Whether a caret point reported for `window` is too suspicious to use.
  virtual bool caret_at_client_origin(size_t trigger_length, HWND window, POINT point) = 0;
  virtual void show_preview(std::string_view trigger, std::string_view preview, std::string_view replacement,
                            POINT at) = 0;
  virtual void hide_preview() = 0;
  virtual void wait(std::chrono::milliseconds duration) = 0;
  // Waits until the thread of `window` has taken every input it was sent so
  // far, at most `limit`, and no longer once `abandon` says so; false when
  // it has not shown that by then.
  virtual bool wait_until_input_taken(HWND window, std::chrono::milliseconds limit,
                                      const std::function<bool()>& abandon) = 0;
};

// The system's: SendInput, GetKeyState, GetGUIThreadInfo and the
// window styles, the overlay window. It counts the system calls it makes,
// for the benchmarks.
class SystemTypingInput : public TypingInput {
 public:
  UINT send_input(std::span<INPUT> inputs) override;
  KeyboardModifiers modifiers(const KeyboardModifiers& seen_down) override;
  FocusFacts focus_facts() override;
  std::optional<POINT> caret_on_screen(const FocusFacts& facts) override;
  std::optional<POINT> cursor_position() override;
  bool caret_at_client_origin(size_t trigger_length, HWND window, POINT point) override;
  void show_preview(std::string_view trigger, std::string_view preview, std::string_view replacement,
                    POINT at) override;
  void hide_preview() override;
  void wait(std::chrono::milliseconds duration) override;
  bool wait_until_input_taken(HWND window, std::chrono::milliseconds limit,
                              const std::function<bool()>& abandon) override;

  uint64_t system_calls() const { return system_calls_.load(std::memory_order_relaxed); }

 private:
  struct Controls {
    HWND foreground = nullptr;
    HWND focus = nullptr;
    HWND caret = nullptr;
    bool operator==(const Controls&) const = default;
  };
  struct KnownStyles {
    Controls controls;
    uint64_t focus_changes = 0;
    std::chrono::steady_clock::time_point read_at;
    bool foreground_is_password = false;
    bool control_is_password = false;
  };

  void count(uint64_t calls = 1) { system_calls_.fetch_add(calls, std::memory_order_relaxed); }
  bool has_password_style(HWND window);
  bool is_password_edit(HWND window);

  std::atomic<uint64_t> system_calls_{0};
  std::mutex styles_mutex_;
  std::optional<KnownStyles> styles_;
};

SystemTypingInput& system_typing_input();

}  // namespace brevora
