// RTF replacements to plain text. Raw bytes must give valid UTF-8 lines with
// no trailing white space; generated documents carry capital letters only
// inside destination groups, so a capital in the text is destination text
// that leaked out.
#include <string>

#include "fuzz_support.h"
#include "rtf_text.h"
#include "text.h"

using namespace brevora;

namespace {

// 1252 as its Latin-1 part, 65001 for valid UTF-8 only, 437 known but never
// decodable: enough to reach every fallback of the reader.
const RtfCodePages& test_code_pages() {
  // Built once and kept for the whole run, so the returned reference stays valid. The first
  // function tells which pages exist, the second decodes and gives nullopt when it cannot.
  static const RtfCodePages pages{
      [](uint32_t code_page) { return code_page == 1252 || code_page == 65001 || code_page == 437; },
      [](uint32_t code_page, std::string_view bytes) -> std::optional<std::string> {
        if (code_page == 65001) {
          if (!is_valid_utf8(bytes)) return std::nullopt;
          return std::string(bytes);
        }
        if (code_page != 1252) return std::nullopt;
        std::string text;
        // Each byte becomes the code point of the same number: 0xE9 gives U+00E9. The cast keeps
        // bytes above 0x7F from turning negative.
        for (char byte : bytes) append_utf8(text, static_cast<unsigned char>(byte));
        return text;
      }};
  return pages;
}

void check_text_shape(const std::string& text) {
  FUZZ_CHECK(is_valid_utf8(text));
  FUZZ_CHECK(text.find('\r') == std::string::npos);
  size_t start = 0;
  // The bound is inclusive so that an empty last line is visited too: for "a\n" the second pass
  // starts at 2, the size. The step past the end then stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    FUZZ_CHECK(trim_end(line).size() == line.size());
    start = end + 1;
  }
}

// Turns the fuzzer's bytes into one RTF document with balanced braces. Every token takes at least
// one byte, so the loop ends; the input is then used up, which makes a writer good for one
// document.
class DocumentWriter {
 public:
  explicit DocumentWriter(std::string_view bytes) : in_(bytes) {}

  std::string document() {
    out_ = "{\\rtf1\\ansi";
    if (in_.byte() & 1) out_ += "\\ansicpg" + std::to_string(kPages[in_.below(std::size(kPages))]);
    out_ += ' ';
    while (!in_.empty()) content(0, false);
    out_ += '}';
    return out_;
  }

 private:
  // The last three numbers are unknown to the test pages.
  static constexpr uint32_t kPages[] = {1252, 65001, 437, 932, 0, 70000};
  static constexpr const char* kOpeners[] = {"\\*\\generator", "\\fonttbl", "\\colortbl", "\\stylesheet", "\\info",
                                             "\\pict",         "\\*\\x",    "\\footnote", "\\header",     "\\object"};

  // One token; `inside` is true within a destination group.
  void content(int depth, bool inside) {
    // Values 10 to 13 fall to the default, so plain text is drawn five times in fourteen.
    switch (in_.below(14)) {
      case 0:
        text(inside);
        break;
      case 1:
        out_ += kWords[in_.below(std::size(kWords))];
        break;
      case 2:
        hex_escape(inside);
        break;
      case 3:
        unicode(inside);
        break;
      case 4:
        out_ += kEscapes[in_.below(std::size(kEscapes))];
        break;
      case 5:
        binary(inside);
        break;
      case 6:
        // The limit bounds the recursion; at depth 12 the token writes nothing, but its byte is
        // still consumed.
        if (depth < 12) group(depth, inside);
        break;
      case 7:
        if (depth < 12) destination(depth);
        break;
      case 8:
        out_ += "\\uc" + std::to_string(in_.below(4)) + ' ';
        break;
      case 9:
        out_ += (in_.byte() & 1) ? "\r\n" : "\n";
        break;
      default:
        text(inside);
        break;
    }
  }

  void text(bool inside) {
    const size_t length = 1 + in_.below(8);
    for (size_t i = 0; i < length; ++i) {
      const uint8_t b = in_.byte();
      // Capitals mark destination text; kPlain has none. The - 1 leaves out the literal's closing
      // NUL.
      if (inside)
        out_ += static_cast<char>('A' + b % 26);
      else
        out_ += kPlain[b % (sizeof kPlain - 1)];
    }
  }

  void hex_escape(bool inside) {
    // Outside: Latin-1 small letters, or bytes that no test page decodes alike.
    const unsigned value = inside ? in_.byte() : 0xDF + in_.below(0x21);
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += "\\'";
    out_ += kHex[value >> 4 & 0xF];
    out_ += kHex[value & 0xF];
  }

  void unicode(bool inside) {
    long unit = static_cast<long>(in_.byte()) << 8 | in_.byte();
    // Must come before the subtraction below, which would move a capital out of this range: 65
    // becomes 97 here.
    if (!inside && unit >= 'A' && unit <= 'Z') unit += 32;
    if (in_.byte() & 1) unit -= 65536;
    out_ += "\\u" + std::to_string(unit) + ' ';
  }

  // Binary data is skipped whatever it holds; outside a destination it may
  // still be read as \uN fallback characters, so it is kept to small letters.
  void binary(bool inside) {
    std::string data = in_.bytes(in_.below(6));
    if (!inside)
      for (char& c : data) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    // The length comes from the data actually read, which may be shorter than asked near the end
    // of the input; a larger count would swallow the closing brace.
    out_ += "\\bin" + std::to_string(data.size()) + ' ' + data;
  }

  void group(int depth, bool inside) {
    out_ += '{';
    const size_t count = in_.below(6);
    // The brace is closed even when the input runs out inside the group.
    for (size_t i = 0; i < count && !in_.empty(); ++i) content(depth + 1, inside);
    out_ += '}';
  }

  void destination(int depth) {
    out_ += '{';
    // A raw line break between the brace and the control word carries no meaning in RTF, so the
    // destination must still be recognised.
    if (in_.byte() & 1) out_ += "\r\n";
    out_ += kOpeners[in_.below(std::size(kOpeners))];
    out_ += ' ';
    const size_t count = 1 + in_.below(6);
    for (size_t i = 0; i < count && !in_.empty(); ++i) content(depth + 1, true);
    out_ += '}';
  }

  // Without a backslash or brace it cannot start a control word or unbalance a group; its space
  // makes trailing white space likely.
  static constexpr char kPlain[] = "abcxyz019 .,;-";
  static constexpr const char* kWords[] = {"\\par ",    "\\line ",   "\\tab ",    "\\b ",    "\\i0 ",
                                           "\\emdash ", "\\bullet ", "\\lquote ", "\\fs24 ", "\\pard "};
  static constexpr const char* kEscapes[] = {"\\{", "\\}", "\\\\", "\\-", "\\_", "\\~", "\\\n"};

  fuzz::ByteReader in_;
  std::string out_;
};

bool has_capital(const std::string& text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  (void)is_rtf_document(bytes);
  // Raw input may hold capitals in ordinary text, so only the shape is checked here.
  check_text_shape(rtf_to_text(bytes, test_code_pages()));

  const std::string document = DocumentWriter(bytes).document();
  FUZZ_CHECK(is_rtf_document(document));
  const std::string text = rtf_to_text(document, test_code_pages());
  check_text_shape(text);
  // Prints both texts before the check aborts, since the check itself reports only its condition.
  if (has_capital(text)) {
    std::fprintf(stderr, "document: %s\ntext: %s\n", document.c_str(), text.c_str());
    FUZZ_CHECK(!has_capital(text));
  }
  return 0;
}
