// RTF to plain text, apart from any system call: the code pages of \'hh
// escapes come from the caller, so the reader of this outside input builds
// anywhere and is fuzzed on its own.
#include "rtf_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text.h"

namespace brevora {
namespace {

// Groups whose content is not document text. Every "{\*\word ...}" group is
// skipped as well.
constexpr std::array<std::string_view, 19> kDestinations = {
    "fonttbl", "colortbl", "stylesheet", "info",    "pict",    "object",  "listtable", "listoverridetable",
    "revtbl",  "filetbl",  "header",     "headerl", "headerr", "headerf", "footer",    "footerl",
    "footerr", "footerf",  "footnote"};

constexpr uint32_t kDefaultCodePage = 1252;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

struct ControlWord {
  std::string_view word;
  std::optional<long> parameter;
};

class RtfReader {
 public:
  RtfReader(std::string_view source, const RtfCodePages& code_pages) : source_(source), code_pages_(code_pages) {
    out_.reserve(source.size() + 16);
  }
  RtfReader(const RtfReader&) = delete;
  RtfReader& operator=(const RtfReader&) = delete;
  ~RtfReader() {
    secure_clear(out_);
    secure_clear(pending_bytes_);
  }

  std::string run() {
    while (pos_ < source_.size()) step();
    flush();
    return normalised_lines();
  }

 private:
  struct Group {
    int fallback_length = 1;  // \ucN: characters that stand in for each \uN
  };

  void step() {
    const char c = source_[pos_];
    if (c == '{') {
      flush();
      fallback_left_ = 0;
      ++pos_;
      stack_.push_back(group_);
      if (opens_destination()) skip_rest_of_group();
      return;
    }
    if (c == '}') {
      flush();
      fallback_left_ = 0;
      ++pos_;
      close_group();
      return;
    }
    if (c == '\\') {
      read_control();
      return;
    }
    if (c == '\r' || c == '\n') {  // line breaks in the source are layout, not text
      ++pos_;
      return;
    }
    const auto code_point = decode_utf8(source_, pos_);
    if (consume_fallback()) return;
    append(code_point.value_or(0xFFFD), true);
  }

  void close_group() {
    if (stack_.empty()) return;
    group_ = stack_.back();
    stack_.pop_back();
  }

  // At the character after "{": does this group hold no document text?
  bool opens_destination() const {
    size_t at = pos_;
    while (at < source_.size() && (source_[at] == '\r' || source_[at] == '\n')) ++at;
    if (at + 1 >= source_.size() || source_[at] != '\\') return false;
    if (source_[at + 1] == '*') return true;
    size_t end = at + 1;
    while (end < source_.size() && is_ascii_letter(source_[end])) ++end;
    const std::string_view word = source_.substr(at + 1, end - at - 1);
    return std::find(kDestinations.begin(), kDestinations.end(), word) != kDestinations.end();
  }

  void skip_rest_of_group() {
    int depth = 1;
    while (pos_ < source_.size() && depth > 0) {
      const char c = source_[pos_];
      if (c == '\\') {
        ++pos_;
        if (pos_ < source_.size() && is_ascii_letter(source_[pos_])) {
          const ControlWord control = read_word();
          if (control.word == "bin") skip_binary(control.parameter);
        } else if (pos_ < source_.size()) {
          ++pos_;
        }
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}') --depth;
      ++pos_;
    }
    close_group();
  }

  // At the first letter of a control word: the word, its numeric parameter,
  // and the one space that may end it.
  ControlWord read_word() {
    const size_t start = pos_;
    while (pos_ < source_.size() && is_ascii_letter(source_[pos_])) ++pos_;
    ControlWord control{source_.substr(start, pos_ - start), std::nullopt};
    bool negative = false;
    if (pos_ < source_.size() && source_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    long value = 0;
    bool digits = false;
    while (pos_ < source_.size() && is_ascii_digit(source_[pos_])) {
      digits = true;
      value = std::min(value * 10 + (source_[pos_] - '0'), 100'000'000L);
      ++pos_;
    }
    if (digits) control.parameter = negative ? -value : value;
    if (pos_ < source_.size() && source_[pos_] == ' ') ++pos_;
    return control;
  }

  void skip_binary(std::optional<long> length) {
    if (!length || *length <= 0) return;
    pos_ = std::min(source_.size(), pos_ + static_cast<size_t>(*length));
  }

  void read_control() {
    ++pos_;  // the backslash
    if (pos_ >= source_.size()) return;
    const char c = source_[pos_];
    if (is_ascii_letter(c)) {
      handle_word(read_word());
      return;
    }
    ++pos_;
    if (c == '\'') {
      read_hex_escape();
      return;
    }
    if (consume_fallback()) return;
    switch (c) {
      case '\r':
      case '\n':  // a backslash before a source line break is a paragraph mark
        append('\n', false);
        break;
      case '-':
      case '\\':
      case '_':
      case '{':
      case '}':
        append(static_cast<unsigned char>(c), false);
        break;
      default:
        break;
    }
  }

  void read_hex_escape() {
    if (pos_ + 2 > source_.size()) {
      pos_ = source_.size();
      return;
    }
    const auto high = hex_value(source_[pos_]);
    const auto low = hex_value(source_[pos_ + 1]);
    pos_ += 2;
    if (consume_fallback()) return;
    if (!high || !low) return;
    flush_high_surrogate();
    // Kept back so a double-byte character written as two escapes converts whole.
    pending_bytes_.push_back(static_cast<char>(*high * 16 + *low));
  }

  void handle_word(const ControlWord& control) {
    if (consume_fallback()) return;
    const std::string_view word = control.word;
    if (word == "par" || word == "line") {
      append('\n', false);
    } else if (word == "tab") {
      append('\t', false);
    } else if (word == "emdash") {
      append(0x2014, false);
    } else if (word == "endash") {
      append(0x2013, false);
    } else if (word == "bullet") {
      append(0x2022, false);
    } else if (word == "ldblquote" || word == "rdblquote") {
      append('"', false);
    } else if (word == "lquote" || word == "rquote") {
      append('\'', false);
    } else if (word == "u" && control.parameter) {
      long unit = *control.parameter;
      if (unit < 0) unit += 65536;
      append_utf16_unit(unit >= 0 && unit <= 0xFFFF ? static_cast<char16_t>(unit) : char16_t{0xFFFD});
      fallback_left_ = group_.fallback_length;
    } else if (word == "uc" && control.parameter) {
      group_.fallback_length = static_cast<int>(std::clamp(*control.parameter, 0L, 16L));
    } else if (word == "ansicpg" && control.parameter) {
      const long code_page = *control.parameter;
      if (code_page > 0 && code_page <= 65535 && code_pages_.is_valid(static_cast<uint32_t>(code_page))) {
        flush();
        code_page_ = static_cast<uint32_t>(code_page);
      }
    } else if (word == "bin") {
      skip_binary(control.parameter);
    }
  }

  // The characters after \uN that stand in for it in older readers.
  bool consume_fallback() {
    if (fallback_left_ <= 0) return false;
    --fallback_left_;
    return true;
  }

  void append_utf16_unit(char16_t unit) {
    flush_bytes();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flush_high_surrogate();
      pending_high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (pending_high_) {
        const char32_t combined = 0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00);
        pending_high_ = 0;
        append_named(combined);
      } else {
        append_named(0xFFFD);
      }
      return;
    }
    flush_high_surrogate();
    append_named(unit);
  }

  // A character named by \uN or \'hh. Control characters are no more text
  // there than in the source, but a line break named so is kept: CR, LF and
  // CR LF each end one line, as they would when typed.
  void append_named(char32_t code_point) {
    const bool after_cr = named_cr_;
    named_cr_ = code_point == '\r';
    if (code_point == '\r' || code_point == '\n') {
      if (!(code_point == '\n' && after_cr)) out_.push_back('\n');
      return;
    }
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    if (control && code_point != '\t') return;
    append_utf8(out_, code_point);
  }

  // `raw` marks characters of the source itself, where control characters
  // other than the tab are not text.
  void append(char32_t code_point, bool raw) {
    flush();
    named_cr_ = false;
    if (raw) {
      const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
      if (control && code_point != '\t') return;
    }
    append_utf8(out_, code_point);
  }

  void flush() {
    flush_bytes();
    flush_high_surrogate();
  }

  void flush_high_surrogate() {
    if (!pending_high_) return;
    pending_high_ = 0;
    append_named(0xFFFD);
  }

  void flush_bytes() {
    if (pending_bytes_.empty()) return;
    std::string text = decode_code_page(pending_bytes_);
    for (size_t at = 0; at < text.size();) append_named(decode_utf8(text, at).value_or(0xFFFD));
    secure_clear(text);
    secure_clear(pending_bytes_);
  }

  // The document's code page, else the default one, else each byte as the
  // character of the same number.
  std::string decode_code_page(const std::string& bytes) const {
    if (auto text = code_pages_.decode(code_page_, bytes)) return std::move(*text);
    if (auto text = code_pages_.decode(kDefaultCodePage, bytes)) return std::move(*text);
    std::string text;
    for (char byte : bytes) append_utf8(text, static_cast<unsigned char>(byte));
    return text;
  }

  // Every line without its trailing white space, joined by single line feeds.
  std::string normalised_lines() const {
    std::string result;
    result.reserve(out_.size());
    // A final line feed ends the last line rather than starting an empty one.
    const std::string_view text(out_);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string line = trim_end(text.substr(start, end - start));
      if (!result.empty() || start > 0) result.push_back('\n');
      result.append(line);
      secure_clear(line);
      start = end + 1;
    }
    return result;
  }

  std::string_view source_;
  size_t pos_ = 0;
  std::string out_;
  std::vector<Group> stack_;
  Group group_;
  const RtfCodePages& code_pages_;
  uint32_t code_page_ = kDefaultCodePage;
  std::string pending_bytes_;
  char16_t pending_high_ = 0;
  bool named_cr_ = false;  // the last character was a CR named by \uN or \'hh
  int fallback_left_ = 0;
};

}  // namespace

bool is_rtf_document(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    const auto code_point = decode_utf8(text, next);
    if (!code_point || !is_unicode_space(*code_point)) break;
    start = next;
  }
  return text.substr(start).starts_with("{\\rtf");
}

std::string rtf_to_text(std::string_view rtf, const RtfCodePages& code_pages) {
  return RtfReader(rtf, code_pages).run();
}

}  // namespace brevora
