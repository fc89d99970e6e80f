// The typing engine's reaction to one key-down, and the order of keys while
// a replacement is being typed.
//
// For every key-down the hook hands over, in this order: nothing while the
// engine is disabled; in a password field the typed text is wiped and
// nothing else happens; Ctrl, Alt or Win empty the buffer; Backspace edits
// it; Escape drops the pending match; Tab, Enter or Space insert a pending
// match the buffer still ends with; other keys become characters through a
// fixed US layout and, after letters and digits, the buffer is looked up and
// a match is previewed in the overlay near the caret.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hook.h"
#include "password_detection.h"
#include "rtf_parser.h"

namespace brevora {

inline constexpr size_t kTypedBufferLimit = 200;
inline constexpr size_t kTypedBufferKeep = 150;

// The character a key gives on a US layout (Shift matters for letters and
// the OEM keys only; Caps Lock never), or nothing.
std::optional<char> vk_to_char(uint16_t virtual_key);

// What the handler works with besides the typing engine's state. The
// program uses the process-wide detector and SendInput (with the key-order
// guard below); tests give their own detector and an input recorder.
struct KeyDownServices {
  PasswordDetection* detection = nullptr;
  InputSender sender;  // empty: SendInput through the key-order guard
};

void handle_key_down(SharedHookState& shared, uint16_t virtual_key, const KeyDownServices& services);

// Whether the keyboard focus is in a password field: the foreground window
// or the focused control (an edit control with ES_PASSWORD), else what UI
// Automation says about the focused element.
bool in_password_field(PasswordDetection& detection);

// The screen point to place the overlay at for a trigger of
// `trigger_length` bytes in the foreground window `foreground`.
std::optional<POINT> find_caret_point(PasswordDetection& detection, size_t trigger_length, HWND foreground);

// ---- Key order while a replacement is typed --------------------------------------
//
// The replacement goes in as injected key events. Keys the user types
// meanwhile would otherwise be delivered between them and end up inside the
// replacement, so they are held back and re-sent, in the order they were
// typed, once the last injected event of the replacement has gone through
// the hook. The accept key itself is the first of the held keys, so it
// reaches the application right after the replacement.

// Called by the hook for every keyboard event before anything else; true
// when the event is held back (the hook then swallows it).
bool hold_key_during_send(WPARAM message, const KBDLLHOOKSTRUCT& key);
// True once after the key-down being handled was itself held back as the
// accept key of a replacement; the hook then swallows it.
bool take_current_key_held();

// send_replacement inside the key-order guard, on the calling thread;
// `after_send` runs before the held keys are re-sent (the overlay click
// empties the typed buffer there, so re-sent keys count as new typing).
void send_replacement_keeping_key_order(std::string_view trigger, std::string replacement,
                                        const std::function<void()>& after_send = {});
// The keyboard accept: holds `accept_key` (the key-down being handled; the
// hook swallows it) and types the replacement on a short-lived thread, so
// the hook callback returns at once; the accept key and any keys typed
// meanwhile are re-sent after the replacement, then `after_send` has run.
void insert_replacement_in_order(std::string trigger, std::string replacement, uint16_t accept_key,
                                 std::function<void()> after_send);

struct KeyOrderStats {
  uint64_t held_keys = 0;   // user key events held back during sends, in total
  uint64_t sends = 0;       // guarded sends
};
KeyOrderStats key_order_stats();

}  // namespace brevora
