/*
 * Erases a typed trigger and types its replacement by handing synthetic keyboard records to an
 * InputSender. send_replacement fixes the order: check the limits, turn RTF into plain text, send
 * the Backspaces, then walk the UTF-16 text, where line breaks go through send_line_break and
 * other characters become key pairs. A sender that returns 0 stops the run at that point, and what
 * was already sent stays.
 */
#include "rtf_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "console.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// Counted in code points of the replacement as passed in, so for an RTF document the markup counts
// too.
constexpr size_t kMaxReplacementCharacters = 10000;
constexpr size_t kMaxBackspaces = 1000;
constexpr DWORD kBeforeBackspacesMs = 50;
constexpr DWORD kBeforeTextMs = 20;

// Wipes a text on every way out of a scope.
class WipeOnExit {
 public:
  // Keeps only a reference, so the guard must be declared after the string it wipes; it is then
  // destroyed first.
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_clear(text_); }

 private:
  std::string& text_;
};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, where C3
// counts and A9 does not, giving 1.
size_t count_characters(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

UINT system_send_input(std::span<INPUT> inputs) {
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Refuses a count above the limit before sending anything, so 1001 erases nothing, while a failure
// inside the loop leaves the earlier Backspaces done.
Status send_backspaces(const InputSender& sender, size_t count) {
  if (count > kMaxBackspaces) return Error("Too many backspaces requested: " + std::to_string(count));
  for (size_t i = 0; i < count; ++i) {
    std::array<INPUT, 2> pair = {key_input(VK_BACK, 0, 0), key_input(VK_BACK, 0, KEYEVENTF_KEYUP)};
    if (sender(pair) == 0) return Error("Failed to send backspace input");
  }
  return success();
}

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_line_break(wchar_t c) { return c == L'\n' || c == L'\r'; }

Status send_text(const InputSender& sender, std::wstring_view text) {
  for (size_t i = 0; i < text.size();) {
    if (is_line_break(text[i])) {
      // CR LF and LF CR are one line break; two alike are two.
      size_t next = i + 1;
      if (next < text.size() && is_line_break(text[next]) && text[next] != text[i]) ++next;
      if (Status sent = send_line_break(sender); !sent) return Error("Failed to send line break", sent.error());
      i = next;
      continue;
    }
    // A surrogate pair such as D83D DE00 is stepped over as 2 units, so the error text below
    // converts a whole character; an unpaired surrogate goes out alone.
    const size_t units = is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1]) ? 2 : 1;
    for (size_t k = 0; k < units; ++k) {
      // With KEYEVENTF_UNICODE the virtual key must be 0 and the UTF-16 unit travels in the scan
      // field.
      const WORD unit = static_cast<WORD>(text[i + k]);
      std::array<INPUT, 2> pair = {key_input(0, unit, KEYEVENTF_UNICODE),
                                   key_input(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)};
      if (sender(pair) == 0)
        return Error("Failed to send character input: '" + to_utf8(text.substr(i, units)) + "'");
    }
    i += units;
  }
  return success();
}

// The document's code pages, as the system knows them.
const RtfCodePages& system_code_pages() {
  static const RtfCodePages pages{
      [](uint32_t code_page) { return code_page <= 65535 && IsValidCodePage(static_cast<UINT>(code_page)) != 0; },
      [](uint32_t code_page, std::string_view bytes) -> std::optional<std::string> {
        const int size = static_cast<int>(bytes.size());
        // One wide unit per input byte; a result that needs more room makes the call return 0, as
        // does empty input, and the caller then gets nothing.
        std::wstring wide(bytes.size(), L'\0');
        const int written =
            MultiByteToWideChar(static_cast<UINT>(code_page), 0, bytes.data(), size, wide.data(), size);
        if (written <= 0) {
          secure_clear(wide);
          return std::nullopt;
        }
        wide.resize(static_cast<size_t>(written));
        std::string text = to_utf8(wide);
        secure_clear(wide);
        return text;
      }};
  return pages;
}

}  // namespace

std::string rtf_to_text(std::string_view rtf) { return rtf_to_text(rtf, system_code_pages()); }

Status send_line_break() { return send_line_break(system_send_input); }

Status send_line_break(const InputSender& sender) {
  // One call for all four records keeps other input from landing between them; Shift goes down
  // before Enter and comes up after it.
  std::array<INPUT, 4> inputs = {key_input(VK_SHIFT, 0, 0), key_input(VK_RETURN, 0, 0),
                                 key_input(VK_RETURN, 0, KEYEVENTF_KEYUP), key_input(VK_SHIFT, 0, KEYEVENTF_KEYUP)};
  if (sender(inputs) == 0) return Error("Failed to send Shift+Enter for line break");
  return success();
}

void send_replacement(std::string_view trigger, std::string replacement) {
  send_replacement(system_send_input, trigger, std::move(replacement));
}

void send_replacement(const InputSender& sender, std::string_view trigger, std::string replacement) {
  WipeOnExit wipe_replacement(replacement);
  if (trigger.empty()) {
    write_stderr_line("Warning: Attempted replacement with empty trigger");
    return;
  }
  const size_t length = count_characters(replacement);
  if (length > kMaxReplacementCharacters) {
    write_stderr_line("Warning: Replacement text too long: " + std::to_string(length) + " chars");
    return;
  }
  std::string text = is_rtf_document(replacement) ? rtf_to_text(replacement) : replacement;
  WipeOnExit wipe_text(text);

  Sleep(kBeforeBackspacesMs);
  // A failure here ends the run before any replacement text is typed.
  if (Status erased = send_backspaces(sender, count_characters(trigger)); !erased) {
    write_stderr_line("Error sending backspaces: " + erased.error().full_message());
    return;
  }
  Sleep(kBeforeTextMs);

  std::wstring wide = to_wide(text);
  if (Status typed = send_text(sender, wide); !typed)
    write_stderr_line("Error sending replacement text: " + typed.error().full_message());
  secure_clear(wide);
}

}  // namespace brevora
