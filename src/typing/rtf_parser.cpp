/*
 * Checks a trigger and its replacement, then carries out the erase and the typing as batches of
 * keyboard records handed to an InputSender. send_replacement runs the order: the limits,
 * conversion to plain text, a pause and the gate, the Backspaces, a second pause and the gate,
 * then the text as UTF-16. build_text_input turns that text into records, and piece_end cuts them
 * where a character ends. send_text hands over one piece at a time and uses the owner of the first
 * record not taken to word its error.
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

constexpr size_t kMaxReplacementCharacters = 10000;
constexpr size_t kMaxBackspaces = 1000;
constexpr DWORD kBeforeBackspacesMs = 50;
constexpr DWORD kBeforeTextMs = 20;

// Wipes a text on every way out of a scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_clear(text_); }

 private:
  // Held by reference, so the wiper must be declared after its string: locals are destroyed in
  // reverse order, and the wipe then runs while the string still exists.
  std::string& text_;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points: "né"
// is three bytes but two characters.
size_t count_characters(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

UINT system_send_input(std::span<INPUT> inputs) {
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

Status send_backspaces(const InputSender& sender, size_t count) {
  if (count > kMaxBackspaces) return Error("Too many backspaces requested: " + std::to_string(count));
  if (count == 0) return success();
  std::vector<INPUT> inputs;
  inputs.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    inputs.push_back(key_input(VK_BACK, 0, 0));
    inputs.push_back(key_input(VK_BACK, 0, KEYEVENTF_KEYUP));
  }
  // A short count is a failure even though the records that were taken have already been
  // delivered; nothing is undone.
  if (sender(inputs) < inputs.size()) return Error("Failed to send backspace input");
  return success();
}

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_line_break(wchar_t c) { return c == L'\n' || c == L'\r'; }

// Typed as a key, a control character acts as one (U+0008 erases text in
// the target): only tab and the line breaks are typed.
bool is_dropped_control(wchar_t c) {
  // Has to come before the range test, because tab, CR and LF also lie below 0x20.
  if (c == L'\t' || is_line_break(c)) return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::array<INPUT, 4> line_break_inputs() {
  return {key_input(VK_SHIFT, 0, 0), key_input(VK_RETURN, 0, 0), key_input(VK_RETURN, 0, KEYEVENTF_KEYUP),
          key_input(VK_SHIFT, 0, KEYEVENTF_KEYUP)};
}

// The records of a whole text, and for each the character it types (its
// offset and length in the text; a line break has length 0).
struct TextInput {
  std::vector<INPUT> records;
  // Runs parallel to `records`: entry n describes record n, so both grow only together, through
  // add().
  std::vector<std::pair<size_t, size_t>> owners;

  ~TextInput() {
    // The records hold the text's code units.
    if (!records.empty()) SecureZeroMemory(records.data(), records.size() * sizeof(INPUT));
  }
  void add(const INPUT& record, size_t offset, size_t length) {
    records.push_back(record);
    owners.emplace_back(offset, length);
  }
};

void build_text_input(std::wstring_view text, TextInput& out) {
  out.records.reserve(text.size() * 2);
  out.owners.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    if (is_line_break(text[i])) {
      // CR LF and LF CR are one line break; two alike are two.
      size_t next = i + 1;
      // Looks at one following character only, so CR LF LF is two breaks: the pair, then the
      // single LF.
      if (next < text.size() && is_line_break(text[next]) && text[next] != text[i]) ++next;
      for (const INPUT& record : line_break_inputs()) out.add(record, i, 0);
      i = next;
      continue;
    }
    if (is_dropped_control(text[i])) {
      ++i;
      continue;
    }
    // U+1F600 is D83D DE00, so it makes four records, down and up for each unit, all with the same
    // offset and length 2. A surrogate without its partner goes out as a single unit.
    const size_t units = is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1]) ? 2 : 1;
    for (size_t k = 0; k < units; ++k) {
      const WORD unit = static_cast<WORD>(text[i + k]);
      out.add(key_input(0, unit, KEYEVENTF_UNICODE), i, units);
      out.add(key_input(0, unit, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP), i, units);
    }
    i += units;
  }
}

// The end of the piece that starts at record `begin`: the records of up to
// kCharactersPerPiece whole characters.
size_t piece_end(const TextInput& input, size_t begin) {
  // Records with the same offset belong to one character. Forty letters make 80 records: the first
  // piece ends at 64, the second at 80. A line break counts as one character though it has four
  // records. Below the end of the records the result is always past `begin`, so the loop in
  // send_text moves on.
  size_t end = begin;
  for (size_t characters = 0; end < input.records.size() && characters < kCharactersPerPiece; ++characters) {
    const size_t character = input.owners[end].first;
    while (end < input.records.size() && input.owners[end].first == character) ++end;
  }
  return end;
}

// `stopped` tells whether the gate ended it.
Status send_text(const InputSender& sender, std::wstring_view text, const SendGate& may_go_on, bool& stopped) {
  TextInput input;
  build_text_input(text, input);
  for (size_t begin = 0; begin < input.records.size();) {
    // The first piece goes without a question, since send_replacement has just asked the gate.
    if (begin > 0 && may_go_on && !may_go_on()) {
      // A stop is reported as success plus this flag, so the caller must look at both. Pieces
      // already sent stay typed.
      stopped = true;
      return success();
    }
    const size_t end = piece_end(input, begin);
    const std::span<INPUT> piece(input.records.data() + begin, end - begin);
    // Capped so that a sender reporting more than it was given counts as having taken the whole
    // piece.
    const size_t taken = std::min<size_t>(sender(piece), piece.size());
    if (taken < piece.size()) {
      // The first record the system did not take names what failed.
      const auto [offset, length] = input.owners[begin + taken];
      if (length == 0) return Error("Failed to send line break", Error("Failed to send Shift+Enter for line break"));
      return Error("Failed to send character input: '" + to_utf8(text.substr(offset, length)) + "'");
    }
    begin = end;
  }
  return success();
}

// The document's code pages, as the system knows them.
const RtfCodePages& system_code_pages() {
  static const RtfCodePages pages{
      [](uint32_t code_page) { return code_page <= 65535 && IsValidCodePage(static_cast<UINT>(code_page)) != 0; },
      [](uint32_t code_page, std::string_view bytes) -> std::optional<std::string> {
        const int size = static_cast<int>(bytes.size());
        std::wstring wide(bytes.size(), L'\0');
        const int written = MultiByteToWideChar(static_cast<UINT>(code_page), 0, bytes.data(), size, wide.data(), size);
        // No result makes the RTF reader try its default code page, and after that take each byte
        // as the character of the same number.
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
  std::array<INPUT, 4> inputs = line_break_inputs();
  if (sender(inputs) == 0) return Error("Failed to send Shift+Enter for line break");
  return success();
}

SendOutcome send_replacement(std::string_view trigger, std::string replacement) {
  return send_replacement(system_send_input, trigger, std::move(replacement));
}

std::string text_to_type(std::string_view replacement) {
  return is_rtf_document(replacement) ? rtf_to_text(replacement) : std::string(replacement);
}

SendOutcome send_replacement(const InputSender& sender, std::string_view trigger, std::string replacement,
                             const SenderWait& wait, const SendGate& may_go_on) {
  auto pause = [&](DWORD ms) {
    if (wait)
      wait(std::chrono::milliseconds(ms));
    else
      Sleep(ms);
  };
  auto go_on = [&] { return !may_go_on || may_go_on(); };
  // Set up before the first return, so a refused replacement is wiped too.
  WipeOnExit wipe_replacement(replacement);
  if (trigger.empty()) {
    write_stderr_line("Warning: Attempted replacement with empty trigger");
    return SendOutcome::Refused;
  }
  const size_t length = count_characters(replacement);
  // Measured before conversion, so the markup of an RTF document counts towards the limit. Exactly
  // 10000 characters still pass.
  if (length > kMaxReplacementCharacters) {
    write_stderr_line("Warning: Replacement text too long: " + std::to_string(length) + " chars");
    return SendOutcome::Refused;
  }
  std::string text = text_to_type(replacement);
  WipeOnExit wipe_text(text);

  pause(kBeforeBackspacesMs);
  // Asked after the pause, because the answer may have changed during it. A stop here leaves the
  // target untouched.
  if (!go_on()) return SendOutcome::Stopped;
  const size_t backspaces = count_characters(trigger);
  if (Status erased = send_backspaces(sender, backspaces); !erased) {
    write_stderr_line("Error sending backspaces: " + erased.error().full_message());
    // Over the limit send_backspaces returns before it calls the sender, hence Refused: 1001
    // characters send nothing. Any other error comes after records were offered to the system.
    return backspaces > kMaxBackspaces ? SendOutcome::Refused : SendOutcome::Failed;
  }
  pause(kBeforeTextMs);
  // By now the trigger is erased, so a stop here leaves neither trigger nor replacement.
  if (!go_on()) return SendOutcome::Stopped;

  std::wstring wide = to_wide(text);
  bool stopped = false;
  Status typed = send_text(sender, wide, may_go_on, stopped);
  // Wiped before the result is examined, so that the failure path is covered as well.
  secure_clear(wide);
  if (!typed) {
    write_stderr_line("Error sending replacement text: " + typed.error().full_message());
    return SendOutcome::Failed;
  }
  // A text that comes out empty makes no records and ends as Typed, with only the trigger erased.
  return stopped ? SendOutcome::Stopped : SendOutcome::Typed;
}

}  // namespace brevora
