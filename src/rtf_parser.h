// Typing a replacement into the focused application: Backspaces erase the
// trigger, the text goes in as Unicode key events, and a line break is
// Shift+Enter so chat and form fields add a line instead of submitting. RTF
// replacements are turned into plain text first.
#pragma once

#include <windows.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace brevora {

// Hands keyboard input to the system and returns how many records it took.
// The program always uses SendInput; tests give a recorder to see the exact
// records and to refuse input at a chosen point.
using InputSender = std::function<UINT(std::span<INPUT> inputs)>;

// Erases `trigger` and types `replacement`, which it owns and wipes before it
// returns. Failures are written to the error stream only. Holds no lock, so
// the keyboard hook may run (and re-enter) while the input is delivered.
void send_replacement(std::string_view trigger, std::string replacement);
void send_replacement(const InputSender& sender, std::string_view trigger, std::string replacement);

// Error: "Failed to send Shift+Enter for line break".
Status send_line_break();
Status send_line_break(const InputSender& sender);

// Whether a replacement is an RTF document (its text, after leading white
// space, begins with "{\rtf").
bool is_rtf_document(std::string_view text);

// The plain text of an RTF document; never fails. Text of ordinary groups is
// kept, destination groups (font and colour tables, style sheet, document
// information, pictures and every "{\*...}" group) are dropped; \uN and \'hh
// give their characters, the latter through the document's code page.
std::string rtf_to_text(std::string_view rtf);

}  // namespace brevora
