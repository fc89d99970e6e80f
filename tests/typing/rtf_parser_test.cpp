/*
 * Checks two layers: the conversion of RTF to plain text, and the sender that erases a typed
 * trigger and types its replacement as keyboard input records. The conversion is driven by a table
 * of source and expected text. The sender gets a callable in place of the system call, so no key
 * reaches the desktop and the tests can read back which records were offered, in which calls, and
 * how many were accepted. Its waits and its gate are passed in the same way, which lets a test fix
 * the order of pausing, asking and sending. Warnings and errors are read from captured stderr, so
 * the capture has to exist before the sender runs.
 */
#include "rtf_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "capture_stderr.h"

namespace brevora {
namespace {

// ---- RTF to text -------------------------------------------------------------

struct RtfCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string rtf;
  std::string text;
};

class RtfToText : public testing::TestWithParam<RtfCase> {};

TEST_P(RtfToText, Converts) { EXPECT_EQ(rtf_to_text(GetParam().rtf), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Documents, RtfToText,
    testing::Values(
        RtfCase{"paragraphs_after_font_table", R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}\f0\fs24 Hello\par World\par})",
                "Hello\nWorld"},
        RtfCase{"formatting_group_keeps_text", R"({\rtf1 Hello {\b World}})", "Hello World"},
        RtfCase{"nested_formatting_groups", R"({\rtf1\ansi {\i a {\b b} c} {\ul\i d}})", "a b c d"},
        RtfCase{"tables_info_and_pictures_dropped",
                R"({\rtf1{\colortbl;\red255\green0\blue0;}{\stylesheet{\s0 Normal;}})"
                R"({\info{\title Secret}{\author Me}}Body{\pict\pngblip 89504e47}})",
                "Body"},
        RtfCase{"starred_destinations_dropped",
                R"({\rtf1{\*\generator Riched20 10.0.19041}{\*\unknown text {nested}}Kept})", "Kept"},
        RtfCase{"par_inside_skipped_group_adds_nothing", R"({\rtf1{\info{\title a\par b}}x})", "x"},
        RtfCase{"field_result_kept", R"({\rtf1 {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt Link}}})", "Link"},
        RtfCase{"source_line_breaks_are_not_text", "{\\rtf1 Hel\r\nlo\nWor\rld}", "HelloWorld"},
        RtfCase{"backslash_before_line_break_is_paragraph", "{\\rtf1 a\\\nb}", "a\nb"},
        RtfCase{"unicode_with_fallback", R"({\rtf1 caf\u233?})", "café"},
        RtfCase{"unicode_fallback_of_two", R"({\rtf1\uc2 A\u8364EUB})", "A€B"},
        RtfCase{"unicode_without_fallback", R"({\rtf1\uc0 \u8364 x})", "€x"},
        RtfCase{"fallback_is_a_hex_escape", R"({\rtf1 \u233\'e9 x})", "é x"},
        RtfCase{"fallback_length_ends_with_group", R"({\rtf1 {\uc2 \u8364 ab}\u8364 ab})", "€€b"},
        RtfCase{"surrogate_pair_from_negative_units", R"({\rtf1 \u-10179?\u-8704?})", "😀"},
        RtfCase{"hex_escape_default_code_page_1252", R"({\rtf1 \'93quoted\'94 caf\'e9 \'80})", "“quoted” café €"},
        RtfCase{"hex_escape_declared_code_page", R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2})", "Привет"},
        RtfCase{"hex_escape_double_byte_code_page", R"({\rtf1\ansi\ansicpg932 \'82\'a0})", "あ"},
        RtfCase{"invalid_hex_escape_dropped", R"({\rtf1 a\'zzb})", "ab"},
        RtfCase{"control_words_are_case_sensitive", R"({\rtf1 a\PAR b})", "ab"},
        RtfCase{"escaped_symbols", R"({\rtf1 a\{b\}c\\d\-e\_f\~g\*h})", "a{b}c\\d-e_fgh"},
        RtfCase{"punctuation_words", R"({\rtf1 \emdash\endash\bullet\ldblquote\rdblquote\lquote\rquote\tab x})",
                "—–•\"\"''\tx"},
        RtfCase{"trailing_white_space_of_lines_removed", R"({\rtf1 a  \par   b\tab\par\par c})", "a\n  b\n\nc"},
        RtfCase{"binary_data_is_skipped", R"({\rtf1 a{\pict\bin4 {}}x}b})", "ab"},
        RtfCase{"line_control_word", R"({\rtf1 one\line two})", "one\ntwo"},
        RtfCase{"truncated_escape", R"({\rtf1 x\'4)", "x"},
        RtfCase{"truncated_after_backslash", "{\\rtf1 abc\\", "abc"},
        RtfCase{"unbalanced_closing_braces", R"({\rtf1 a}}}b)", "ab"}),
    [](const testing::TestParamInfo<RtfCase>& info) { return std::string(info.param.name); });

// White space is skipped only before the header: any other leading character, or a brace without
// \rtf after it, makes the text plain. The sender's choice between converting and typing verbatim
// is tested further down with the same kinds of input.
TEST(IsRtfDocument, RecognisesTheHeaderAfterWhiteSpace) {
  EXPECT_TRUE(is_rtf_document("{\\rtf1 x}"));
  EXPECT_TRUE(is_rtf_document(" \r\n\t{\\rtf1 x}"));
  EXPECT_FALSE(is_rtf_document("{not rtf \\b}"));
  EXPECT_FALSE(is_rtf_document("x{\\rtf1}"));
  EXPECT_FALSE(is_rtf_document(""));
}

// ---- Replacement sender, with a recorder in place of SendInput ---------------

// One delivered record in a readable form: "BS down", "U+0041 up", ...
std::string describe(const INPUT& input) {
  // Reads the keyboard member of the union, which is meaningful only for INPUT_KEYBOARD records;
  // the recorder checks the type just before calling this.
  const KEYBDINPUT& key = input.ki;
  const bool up = key.dwFlags & KEYEVENTF_KEYUP;
  std::string name;
  // Tested before the virtual keys because a Unicode record carries its character in wScan, not in
  // wVk. That is one UTF-16 unit, so a character beyond U+FFFF shows up as two names.
  if (key.dwFlags & KEYEVENTF_UNICODE) {
    // A 16-bit unit prints as exactly four hex digits, so the name takes six characters and a
    // terminator. The pairing in keys() relies on that width of six.
    char buffer[16];
    snprintf(buffer, sizeof buffer, "U+%04X", key.wScan);
    name = buffer;
  } else if (key.wVk == VK_BACK) {
    name = "BS";
  } else if (key.wVk == VK_SHIFT) {
    name = "SHIFT";
  } else if (key.wVk == VK_RETURN) {
    name = "ENTER";
  } else {
    name = "VK" + std::to_string(key.wVk);
  }
  return name + (up ? " up" : " down");
}

// Plays the part of the system: it notes what each call offers and answers with the number of
// records it accepts. A test may set one call to be cut short and then compare what was offered
// with what was taken.
struct Recorder {
  std::vector<std::vector<std::string>> calls;  // one list of records per SendInput call
  // The default of -1 equals no index, so every call is accepted in full.
  int refuse_call = -1;                         // this call (0-based) takes only `taken` records
  size_t taken = 0;

  // The returned callable points back to this object, so the recorder must stay in place and
  // outlive it.
  InputSender sender() {
    return [this](std::span<INPUT> inputs) -> UINT {
      // Read before the call is stored, which makes the first call number 0.
      const int index = static_cast<int>(calls.size());
      std::vector<std::string> records;
      for (const INPUT& input : inputs) {
        EXPECT_EQ(input.type, static_cast<DWORD>(INPUT_KEYBOARD));
        // Time and extra info must be zero; a zero time lets the system stamp the event itself.
        EXPECT_EQ(input.ki.time, 0u);
        EXPECT_EQ(input.ki.dwExtraInfo, 0u);
        records.push_back(describe(input));
      }
      // The whole call is kept even when it is refused, so calls shows what was offered, while
      // keys() cuts it down to what was taken.
      calls.push_back(records);
      // Returning fewer than were passed is how SendInput reports a refusal. The minimum keeps the
      // answer within the size of the call.
      return index == refuse_call ? static_cast<UINT>(std::min(taken, inputs.size()))
                                  : static_cast<UINT>(inputs.size());
    };
  }

  // The records of all calls compressed: "BS", "U+0061", "LB" (Shift+Enter),
  // in order; only what the system took when a call was refused.
  std::vector<std::string> keys() const {
    std::vector<std::string> records;
    for (size_t i = 0; i < calls.size(); ++i) {
      // The cast is needed because refuse_call is signed and may be -1. A call that was cut short
      // contributes only its first `taken` records.
      const size_t count = static_cast<int>(i) == refuse_call ? std::min(taken, calls[i].size()) : calls[i].size();
      records.insert(records.end(), calls[i].begin(), calls[i].begin() + static_cast<std::ptrdiff_t>(count));
    }
    std::vector<std::string> out;
    // The length is checked first, so the comparison never reads past the last record.
    auto next_are = [&](size_t at, std::vector<std::string> expected) {
      return at + expected.size() <= records.size() &&
             std::equal(expected.begin(), expected.end(), records.begin() + static_cast<std::ptrdiff_t>(at));
    };
    for (size_t i = 0; i < records.size();) {
      // Backspace needs its own branch: the general pairing below compares six characters, and "BS
      // dow" differs from "BS up".
      if (next_are(i, {"BS down", "BS up"})) {
        out.push_back("BS");
        // Matches only the exact nesting, with Enter pressed and released while Shift is held. Any
        // other order falls through and is reported as unexpected.
        i += 2;
      } else if (next_are(i, {"SHIFT down", "ENTER down", "ENTER up", "SHIFT up"})) {
        out.push_back("LB");
        i += 4;
      } else if (i + 1 < records.size() && records[i].ends_with(" down") && records[i + 1].ends_with(" up") &&
                 records[i].substr(0, 6) == records[i + 1].substr(0, 6)) {
        // Six characters are the whole of a name such as U+0041, so a down is paired only with the
        // up of the same unit.
        out.push_back(records[i].substr(0, 6));
        i += 2;
      } else {
        // A record without its partner is reported and stepped over singly, so the next one can
        // still start a pair.
        out.push_back("unexpected " + records[i]);
        ++i;
      }
    }
    return out;
  }
};

using Keys = std::vector<std::string>;

// The text has four characters of one unit and an emoji of two, so six units, each down and up,
// give 12 records.
TEST(SendReplacement, ErasesTheTriggerInOneCallThenTypesTheTextInAnother) {
  Recorder recorder;
  send_replacement(recorder.sender(), "omw", "Hi é😀");
  EXPECT_EQ(recorder.keys(), (Keys{"BS", "BS", "BS", "U+0048", "U+0069", "U+0020", "U+00E9", "U+D83D", "U+DE00"}));
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0], (std::vector<std::string>{"BS down", "BS up", "BS down", "BS up", "BS down", "BS up"}));
  EXPECT_EQ(recorder.calls[1].size(), 12u);
}

// Both CR LF and LF CR count as one break, as do a lone CR and a lone LF, but LF LF is two. The
// text therefore holds six breaks.
TEST(SendReplacement, EveryLineBreakBecomesOneShiftEnter) {
  Recorder recorder;
  send_replacement(recorder.sender(), "t", "a\r\nb\n\rc\nd\re\n\nf");
  EXPECT_EQ(recorder.keys(), (Keys{"BS", "U+0061", "LB", "U+0062", "LB", "U+0063", "LB", "U+0064", "LB", "U+0065", "LB",
                                   "LB", "U+0066"}));
  EXPECT_EQ(recorder.calls.size(), 2u);
}

// The tab goes out as the character U+0009, while the line feed becomes Shift+Enter. The control
// characters are joined on separately because a hex escape would swallow a following letter such
// as b as another digit.
TEST(SendReplacement, ControlCharactersOtherThanTabAndLineBreaksAreDropped) {
  Recorder recorder;
  // Backspace, escape, delete and a C1 control (U+0085) among the text.
  const std::string text =
      std::string("a") + '\x08' + "b" + '\x1b' + "c" + '\x7f' + "d" + "\xc2\x85" + "e\tf\ng" + '\x01';
  send_replacement(recorder.sender(), "t", text);
  EXPECT_EQ(recorder.keys(),
            (Keys{"BS", "U+0061", "U+0062", "U+0063", "U+0064", "U+0065", "U+0009", "U+0066", "LB", "U+0067"}));
}

// The trigger is six bytes and three UTF-16 units but two characters, and one Backspace is
// expected for each character.
TEST(SendReplacement, TriggerCharactersNotBytesAreErased) {
  Recorder recorder;
  send_replacement(recorder.sender(), "é😀", "");
  EXPECT_EQ(recorder.keys(), (Keys{"BS", "BS"}));
  EXPECT_EQ(recorder.calls.size(), 1u) << "nothing to type, no second call";
}

// The line break in front of the RTF header is not typed, since the whole value is converted. The
// second text has a brace and a control word but no header, so it goes out character by character.
TEST(SendReplacement, RtfIsTypedAsItsTextAndOtherBracesAsTheyAre) {
  Recorder rtf;
  send_replacement(rtf.sender(), "x", "\r\n{\\rtf1 A{\\b B}\\par C}");
  EXPECT_EQ(rtf.keys(), (Keys{"BS", "U+0041", "U+0042", "LB", "U+0043"}));

  Recorder plain;
  send_replacement(plain.sender(), "x", "{\\b}");
  EXPECT_EQ(plain.keys(), (Keys{"BS", "U+007B", "U+005C", "U+0062", "U+007D"}));
}

// Both limits are inclusive and count characters: 10000 for the text and 1000 for the trigger.
// Beyond either, nothing at all is sent, so a trigger is never erased without its replacement
// following.
TEST(SendReplacement, LengthLimits) {
  {
    Recorder recorder;
    EXPECT_EQ(send_replacement(recorder.sender(), "x", std::string(10000, 'a')), SendOutcome::Typed);
    ASSERT_GE(recorder.calls.size(), 2u);
    size_t records = 0;
    // Starts at 1 because call 0 holds the Backspaces. The sum does not depend on how the text is
    // split into calls.
    for (size_t i = 1; i < recorder.calls.size(); ++i) records += recorder.calls[i].size();
    EXPECT_EQ(records, 20000u);
  }
  {
    Recorder recorder;
    CaptureStderr err;
    // 9999 letters and two accented ones make 10001 characters, one over the limit; in bytes it
    // would be 10003.
    send_replacement(recorder.sender(), "x", std::string(9999, 'a') + "éé");
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(err.text(), "Warning: Replacement text too long: 10001 chars\n");
  }
  {
    Recorder recorder;
    // The longest trigger allowed still goes out in one call, a down and an up for each of its
    // 1000 characters.
    send_replacement(recorder.sender(), std::string(1000, 't'), "");
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].size(), 2000u);
  }
  {
    Recorder recorder;
    CaptureStderr err;
    EXPECT_EQ(send_replacement(recorder.sender(), std::string(1001, 't'), "text"), SendOutcome::Refused);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(err.text(), "Error sending backspaces: Too many backspaces requested: 1001\n");
  }
}

// With no trigger there is nothing to replace, so the text is not typed either.
TEST(SendReplacement, EmptyTriggerSendsNothing) {
  Recorder recorder;
  CaptureStderr err;
  send_replacement(recorder.sender(), "", "text");
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(err.text(), "Warning: Attempted replacement with empty trigger\n");
}

// Waits and sends write to one list, so their relative order is checked too. Two Backspaces are
// four records, and the single letter is two.
TEST(SendReplacement, PausesBeforeTheBackspacesAndBeforeTheText) {
  Recorder recorder;
  std::vector<std::string> order;
  InputSender sender = [&](std::span<INPUT> inputs) {
    order.push_back("send " + std::to_string(inputs.size()));
    return static_cast<UINT>(inputs.size());
  };
  send_replacement(sender, "ab", "x",
                   [&](std::chrono::milliseconds ms) { order.push_back("wait " + std::to_string(ms.count())); });
  EXPECT_EQ(order, (std::vector<std::string>{"wait 50", "send 4", "wait 20", "send 2"}));
}

// A piece is up to kCharactersPerPiece whole characters: a surrogate pair
// or a line break is never cut, and the gate is asked before each send.
TEST(SendReplacement, TheTextGoesInPiecesWithTheGateAskedBeforeEach) {
  // The expected record counts hold only for this piece size, so a change of the constant stops
  // the build here instead of failing obscurely below.
  static_assert(kCharactersPerPiece == 32, "the text below is cut for pieces of 32 characters");
  // The emoji and the line break each land as character 32 of a piece. The first piece has 31 + 2
  // units, so 66 records; the second has 31 letters and a four-record Shift+Enter, 62 + 4 = 66;
  // the last is one letter.
  const std::string text = std::string(31, 'a') + "😀" + std::string(31, 'b') + "\n" + "c";
  std::vector<std::string> order;
  InputSender sender = [&](std::span<INPUT> inputs) {
    order.push_back("send " + std::to_string(inputs.size()));
    return static_cast<UINT>(inputs.size());
  };
  const SenderWait no_wait = [](std::chrono::milliseconds) {};
  // Builds a gate that agrees the first yes_count times and refuses from then on. The counter
  // lives in the lambda, which is why it is mutable, and each new gate starts from zero.
  auto gate_saying = [&](size_t yes_count) {
    return [&order, yes_count, asked = size_t{0}]() mutable {
      order.push_back("gate");
      return asked++ < yes_count;
    };
  };
  // 100 is more than the four questions this text leads to, so the gate never stops it.
  EXPECT_EQ(send_replacement(sender, "x", text, no_wait, gate_saying(100)), SendOutcome::Typed);
  EXPECT_EQ(order, (std::vector<std::string>{"gate", "send 2", "gate", "send 66", "gate", "send 66", "gate", "send 2"}));

  struct Case {
    size_t yes;
    std::vector<std::string> order;
  };
  const Case stops[] = {
      {0, {"gate"}},  // before the Backspaces: nothing at all
      {1, {"gate", "send 2", "gate"}},  // before the text: the trigger is erased, nothing typed
      {2, {"gate", "send 2", "gate", "send 66", "gate"}},  // after the first piece
  };
  for (const Case& c : stops) {
    // The senders and gates of all the cases write to the same list, so it is emptied before each
    // run.
    order.clear();
    EXPECT_EQ(send_replacement(sender, "x", text, no_wait, gate_saying(c.yes)), SendOutcome::Stopped) << c.yes;
    EXPECT_EQ(order, c.order) << c.yes;
  }
}

struct RefusalCase {
  const char* name;
  int refuse_call;
  // Counts records, not characters: each Backspace or UTF-16 unit is two, a line break is four.
  size_t taken;
  Keys keys_taken;
  std::string error_line;
};

class SendReplacementRefused : public testing::TestWithParam<RefusalCase> {};

// The text call holds x at records 0 and 1, é at 2 and 3, the line break at 4 to 7 and y at 8 and
// 9. The number taken is thus the index of the first refused record: with 3 it is the key-up of é,
// with 5 the Enter press inside the break.
TEST_P(SendReplacementRefused, NamesTheFirstRecordTheSystemDidNotTake) {
  const RefusalCase& c = GetParam();
  Recorder recorder;
  recorder.refuse_call = c.refuse_call;
  recorder.taken = c.taken;
  CaptureStderr err;
  send_replacement(recorder.sender(), "ab", "xé\ny");
  EXPECT_EQ(recorder.keys(), c.keys_taken);
  EXPECT_EQ(recorder.calls.size(), static_cast<size_t>(c.refuse_call + 1)) << "nothing is sent after a refusal";
  EXPECT_EQ(err.text(), c.error_line + "\n");
}

// Call 0 is the Backspaces and call 1 the text, and each has its own error prefix. A character cut
// between down and up shows in the expected keys as an unexpected down.
INSTANTIATE_TEST_SUITE_P(
    Failures, SendReplacementRefused,
    testing::Values(
        RefusalCase{"backspace", 0, 2, {"BS"}, "Error sending backspaces: Failed to send backspace input"},
        RefusalCase{"backspace_none_taken", 0, 0, {}, "Error sending backspaces: Failed to send backspace input"},
        RefusalCase{"first_character",
                    1,
                    0,
                    {"BS", "BS"},
                    "Error sending replacement text: Failed to send character input: 'x'"},
        RefusalCase{"character",
                    1,
                    2,
                    {"BS", "BS", "U+0078"},
                    "Error sending replacement text: Failed to send character input: 'é'"},
        RefusalCase{"key_up_of_a_character",
                    1,
                    3,
                    {"BS", "BS", "U+0078", "unexpected U+00E9 down"},
                    "Error sending replacement text: Failed to send character input: 'é'"},
        RefusalCase{"line_break",
                    1,
                    5,
                    {"BS", "BS", "U+0078", "U+00E9", "unexpected SHIFT down"},
                    "Error sending replacement text: Failed to send line break: Failed to send Shift+Enter for "
                    "line break"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// With `taken` left at 0 the system accepts none of the four records. The message is the one that
// the sender appends to its own line break error.
TEST(SendLineBreak, ReportsARefusal) {
  Recorder recorder;
  recorder.refuse_call = 0;
  Status status = send_line_break(recorder.sender());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Failed to send Shift+Enter for line break");
  Recorder accepting;
  EXPECT_TRUE(send_line_break(accepting.sender()));
}

}  // namespace
}  // namespace brevora
