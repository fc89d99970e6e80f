// Typing a replacement into the focused application: Backspaces erase the
// trigger, the text goes in as Unicode key events, and a line break is
// Shift+Enter so chat and form fields add a line instead of submitting. RTF
// replacements are turned into plain text first.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"
#include "rtf_text.h"

namespace brevora {

// Hands keyboard input to the system and returns how many records it took.
// The program uses SendInput; tests give a recorder to see the exact
// records and to refuse input at a chosen point.
using InputSender = std::function<UINT(std::span<INPUT> inputs)>;
// The sender's pauses; empty: the calling thread sleeps.
using SenderWait = std::function<void(std::chrono::milliseconds)>;

// Erases `trigger` and types `replacement`, which it owns and wipes before it
// returns: all the Backspaces in one SendInput call, then all the text in
// one more, so nothing the system delivers can come between them. Control
// characters other than tab and the line breaks are dropped. Failures are
// written to the error stream only. Holds no lock, so the keyboard hook may
// run (and re-enter) while the input is delivered.
void send_replacement(std::string_view trigger, std::string replacement);
void send_replacement(const InputSender& sender, std::string_view trigger, std::string replacement,
                      const SenderWait& wait = {});

// Error: "Failed to send Shift+Enter for line break".
Status send_line_break();
Status send_line_break(const InputSender& sender);

// is_rtf_document is in rtf_text.h.

// rtf_to_text of rtf_text.h with the system's code pages; never fails.
std::string rtf_to_text(std::string_view rtf);

}  // namespace brevora
