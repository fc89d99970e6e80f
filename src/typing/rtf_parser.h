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
// Asked before the Backspaces, before the text and between its pieces:
// false stops the send there, and nothing more is typed.
using SendGate = std::function<bool()>;

// The text goes in pieces of this many characters at most, and the gate is
// asked between two: what can go astray when the focus moves during a send
// is one piece, while a check per piece costs nothing beside the typing.
inline constexpr size_t kCharactersPerPiece = 32;

enum class SendOutcome {
  Typed,    // all of it
  Refused,  // nothing sent: an empty trigger, too long a text or too many Backspaces
  Failed,   // the system took only part of it
  Stopped,  // the gate said no
};

// Erases `trigger` and types `replacement`, which it owns and wipes before it
// returns: all the Backspaces in one SendInput call, then the text in
// pieces, one call each; a character (a surrogate pair, a line break) is
// never split between two. Control characters other than tab and the line
// breaks are dropped. Failures are written to the error stream only. Holds
// no lock, so the keyboard hook may run (and re-enter) while the input is
// delivered.
SendOutcome send_replacement(std::string_view trigger, std::string replacement);
SendOutcome send_replacement(const InputSender& sender, std::string_view trigger, std::string replacement,
                             const SenderWait& wait = {}, const SendGate& may_go_on = {});

// What send_replacement types for a replacement: an RTF document's text,
// anything else as it stands.
std::string text_to_type(std::string_view replacement);

// Error: "Failed to send Shift+Enter for line break".
Status send_line_break();
Status send_line_break(const InputSender& sender);

// is_rtf_document is in rtf_text.h.

// rtf_to_text of rtf_text.h with the system's code pages; never fails.
std::string rtf_to_text(std::string_view rtf);

}  // namespace brevora
