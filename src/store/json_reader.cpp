/*
 * Parses JSON text into a mapping list or a Config in one forward pass, without building a tree.
 * The two functions at the end create a Reader, which holds the text, one byte index and at most
 * one pending error; a reading method that returns false has set that error. Records go through
 * read_struct, which picks an array or object visitor, lets it pull elements or keys one by one,
 * and then runs the closing step. Unknown keys are checked for syntax and skipped. After the
 * value, end() must run to refuse trailing text.
 */
#include "json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "strict_json.h"
#include "text.h"

namespace brevora {
namespace {

// ---- Messages --------------------------------------------------------------

constexpr const char* kEofWhileParsingList = "EOF while parsing a list";
constexpr const char* kEofWhileParsingObject = "EOF while parsing an object";
constexpr const char* kEofWhileParsingString = "EOF while parsing a string";
// Also reported when a number breaks off after its minus sign or its exponent mark, since the
// value is then still incomplete.
constexpr const char* kEofWhileParsingValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
// Raised for a misspelt null, true or false once its first letter has matched.
constexpr const char* kExpectedSomeIdent = "expected ident";
constexpr const char* kExpectedSomeValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
// Concerns floating point only: an integer too large for u32 gets an "invalid value" message from
// number_as_u32 instead.
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeAString = "key must be a string";
// Used for both halves of a broken pair: a trailing surrogate that comes first, and a leading one
// followed by an escape that is not a trailing surrogate.
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

// ---- Descriptions of what was found ------------------------------------------

void append_hex(std::string& out, uint32_t value) {
  // A 32-bit value needs at most eight hex digits, so to_chars cannot run out of room and its
  // error code can be ignored.
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  out.append(buffer, end);
}

// Characters that a found string shows escaped: controls, format characters
// and combining marks that would otherwise hide in the message.
bool shows_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

// A found string is quoted with backslash escapes, as in `string "a\nb"`.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      // The loop advances only through pos, so decode_utf8 has to move it even when decoding
      // fails. Strings from parse_str have already passed the UTF-8 check before they arrive here.
      out += "\\u{fffd}";
      continue;
    }
    switch (*cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shows_escaped(*cp)) {
          out += "\\u{";
          append_hex(out, static_cast<uint32_t>(*cp));
          out += '}';
        } else {
          // Copies the original bytes of the character, from start up to where decoding stopped,
          // so nothing has to be encoded again.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

// The shortest decimal text that reads back as the same double, never in
// exponent form, and always with a decimal point.
// Large values keep only their significant digits, padded with zeros
// (18446744073709552000.0, not the exact binary value).
std::string float_text(double value) {
  char buffer[64];
  // The scientific form gives the shortest round-trip digits and a separate exponent, from which
  // the plain notation is assembled below.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  std::string text;
  if (!sci.empty() && sci.front() == '-') {
    text += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  // Removing the point leaves the bare significant digits: "1.23e-03" gives "123".
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus sign, so a '+' after the 'e' has to be stepped
  // over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // digits d1 d2 ... dn stand for d1.d2...dn x 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  // Values below one: 0.00123 has digits "123" and exponent -3, so point is -2 and two zeros go
  // between "0." and the digits.
  if (point <= 0) {
    text += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // Whole numbers: 1.8446744073709552e+19 has 17 digits and point 20, so three zeros and ".0"
    // follow. Zero has the single digit "0" and point 1, which gives "0.0".
    text += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, which gives "12" and
    // "5" on either side.
    text += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return text;
}

// A parsed number in which kind says which one of u, i and f holds the value; the other two keep
// their zero. kSigned is set just for values below zero, so a non-negative integer is found in u.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case kUnsigned:
        return describe_json_found(JsonKind::Integer, std::to_string(u));
      case kSigned:
        return describe_json_found(JsonKind::Integer, std::to_string(i));
      case kFloat:
        return describe_json_found(JsonKind::Float, float_text(f));
    }
    return {};
  }
};

// Holds 1e0 to 1e308, the largest power of ten a double can represent. Each entry is converted
// from text on its own, so rounding errors do not build up from one power to the next. The table
// is built once, on the first call.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) t[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

// ---- The reader ----------------------------------------------------------------
//
// Errors are detected at one of two points: at the current read position, or
// at the byte just looked at (one further). Errors about record contents
// (missing, duplicate or mistyped fields) are raised without a position and
// receive the read position of the value reader that saw them end, exactly
// where the layout of the messages expects it.

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Error take_error() {
    PendingError& e = *error_;
    if (e.line == 0) return Error(e.message);
    return Error(e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column));
  }

  // ---- Records ----

  bool read_mapping_list(std::vector<Mapping>& out) {
    auto peek = parse_whitespace();
    if (!peek) return fail_peek(kEofWhileParsingValue);
    bool ok;
    if (*peek == '[') {
      eat_char();
      // The contents are read before end_seq is chosen as the closing step; finish_compound runs
      // that step even if they failed.
      bool visited = visit_mapping_seq(out);
      ok = finish_compound(visited, &Reader::end_seq);
    } else {
      ok = peek_invalid_type("a sequence");
    }
    // Gives a position to a type error raised just above. Errors that already have one, such as
    // those from a nested mapping, are left as they are.
    if (!ok) fix_position();
    return ok;
  }

  // A struct comes either as the sequence of its fields in order or as a
  // map of them.
  template <typename T>
  bool read_struct(T& out, bool (Reader::*from_seq)(T&), bool (Reader::*from_map)(T&), const char* expected) {
    // The opening bracket alone selects the visitor. Each visitor starts just after it and leaves
    // the closing bracket unread for end_seq or end_map. The word in `expected` appears only when
    // the value is neither an array nor an object.
    auto peek = parse_whitespace();
    if (!peek) return fail_peek(kEofWhileParsingValue);
    bool ok;
    if (*peek == '[') {
      eat_char();
      ok = finish_compound((this->*from_seq)(out), &Reader::end_seq);
    } else if (*peek == '{') {
      eat_char();
      ok = finish_compound((this->*from_map)(out), &Reader::end_map);
    } else {
      ok = peek_invalid_type(expected);
    }
    if (!ok) fix_position();
    return ok;
  }

  bool read_config(Config& out) {
    return read_struct(out, &Reader::visit_config_seq, &Reader::visit_config_map, "struct Config");
  }

  // Nothing but white space may follow the value.
  bool end() {
    // Run this after a successful read; `[] x` fails here, with the position on the 'x'.
    if (parse_whitespace()) return fail_peek(kTrailingCharacters);
    return true;
  }

 private:
  // The one error kept while a failure travels up the call chain. Real lines start at 1, which
  // leaves 0 free to mean "no position".
  struct PendingError {
    std::string message;
    size_t line = 0;  // 0: not positioned yet
    size_t column = 0;
  };

  // The line counts from 1 and the column counts bytes, not characters, so one two-byte UTF-8
  // character moves the column by two.
  struct Position {
    size_t line;
    size_t column;
  };

  // ---- Positions and errors ----

  Position position_of(size_t index) const {
    Position p{1, 0};
    size_t line_start = 0;
    for (size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++p.line;
        line_start = i + 1;
      }
    }
    p.column = index - line_start;
    return p;
  }

  // Returns false so that callers can record the error and leave in one statement. An earlier
  // pending error is overwritten, which is why finish_compound has to save it.
  bool fail_at(size_t index, std::string message) {
    Position p = position_of(index);
    error_ = PendingError{std::move(message), p.line, p.column};
    return false;
  }
  bool fail(std::string message) { return fail_at(index_, std::move(message)); }
  // Points at the byte that was looked at but not consumed. In `{a` the index is 1 and the error
  // reads column 2. The minimum keeps the position within the text when the input has ended.
  bool fail_peek(std::string message) { return fail_at(std::min(index_ + 1, text_.size()), std::move(message)); }
  bool fail_unpositioned(std::string message) {
    error_ = PendingError{std::move(message), 0, 0};
    return false;
  }
  // Acts only on an error without a position, so the innermost reader that sees the error fixes
  // its place and the readers further out do not change it.
  void fix_position() {
    if (error_ && error_->line == 0) {
      Position p = position_of(index_);
      error_->line = p.line;
      error_->column = p.column;
    }
  }

  // Runs the closing step of an array or object even after its contents
  // failed (it may move the read position), but the contents' error wins.
  bool finish_compound(bool visited, bool (Reader::*close)()) {
    if (!visited) {
      // In `{"trigger":"a"}` the missing replacement is noticed before the closing brace. Running
      // end_map consumes that brace, so the error later gets column 15 instead of 14. The saved
      // copy is restored because the closing step may record an error of its own.
      PendingError saved = *error_;
      (this->*close)();
      error_ = std::move(saved);
      return false;
    }
    return (this->*close)();
  }

  // ---- Bytes ----

  std::optional<uint8_t> peek() const {
    if (index_ < text_.size()) return static_cast<uint8_t>(text_[index_]);
    return std::nullopt;
  }
  // Folds the end of the text into a zero byte. That suits tests for digits, '.', 'e' and signs,
  // where both mean "no match"; code that must tell the two apart uses peek().
  uint8_t peek_or_null() const { return peek().value_or(0); }
  // Does not check the bounds, so a byte must have been seen with peek first.
  void eat_char() { ++index_; }
  std::optional<uint8_t> next_char() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  uint8_t next_char_or_null() { return next_char().value_or(0); }

  // Skips the four JSON white space bytes and returns the next byte without consuming it, or
  // nothing at the end of the text.
  std::optional<uint8_t> parse_whitespace() {
    for (;;) {
      auto c = peek();
      if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
        eat_char();
        continue;
      }
      return c;
    }
  }

  // Expects the first letter to be consumed already and takes the remaining ones. A wrong letter
  // is consumed before the check, so for `nulx` the error stands at the 'x', column 4.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next_char();
      if (!c) return fail(kEofWhileParsingValue);
      if (*c != static_cast<uint8_t>(expected)) return fail(kExpectedSomeIdent);
    }
    return true;
  }

  // ---- Strings ----

  static bool needs_attention(uint8_t c) { return c == '"' || c == '\\' || c < 0x20; }

  bool decode_hex_escape(uint16_t& out) {
    if (index_ + 4 > text_.size()) {
      index_ = text_.size();
      return fail(kEofWhileParsingString);
    }
    uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t c = static_cast<uint8_t>(text_[index_]);
      ++index_;
      int value = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (value < 0) return fail(kInvalidEscape);
      // Four digits of four bits each fill the 16 bits exactly: "00e9" builds 0, 0, 0xE and then
      // 0xE9.
      n = static_cast<uint16_t>((n << 4) + value);
    }
    out = n;
    return true;
  }

  bool next_or_eof(uint8_t& out) {
    auto c = next_char();
    if (!c) return fail(kEofWhileParsingString);
    out = *c;
    return true;
  }

  // Unlike next_or_eof, this leaves the byte unread, so the caller decides when the position moves
  // past it.
  bool peek_or_eof(uint8_t& out) {
    auto c = peek();
    if (!c) return fail(kEofWhileParsingString);
    out = *c;
    return true;
  }

  // Starts after the backslash and appends the decoded character to out. Text already in out
  // stays, so parse_str can mix plain runs and escapes.
  bool parse_escape(std::string& out) {
    uint8_t c = 0;
    if (!next_or_eof(c)) return false;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail(kInvalidEscape);
    }
    uint16_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    // A trailing surrogate has no meaning without a leading one before it, so it is refused before
    // the single-unit case below.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(kLoneLeadingSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return true;
    }
    uint8_t next = 0;
    if (!peek_or_eof(next)) return false;
    if (next != '\\') {
      // The unexpected byte is consumed before failing so that the reported column falls on it.
      eat_char();
      return fail(kUnexpectedEndOfHexEscape);
    }
    eat_char();
    if (!peek_or_eof(next)) return false;
    if (next != 'u') {
      eat_char();
      return fail(kUnexpectedEndOfHexEscape);
    }
    eat_char();
    uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneLeadingSurrogate);
    char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    append_utf8(out, cp);
    return true;
  }

  // After the opening quote; leaves the position after the closing one.
  bool parse_str(std::string& out) {
    out.clear();
    // Marks the start of the plain run not yet copied. Runs are appended in one piece at a quote
    // or a backslash, and the mark is set again after each escape.
    size_t start = index_;
    for (;;) {
      while (index_ < text_.size() && !needs_attention(static_cast<uint8_t>(text_[index_]))) ++index_;
      if (index_ == text_.size()) return fail(kEofWhileParsingString);
      uint8_t c = static_cast<uint8_t>(text_[index_]);
      if (c == '"') {
        out.append(text_.substr(start, index_ - start));
        ++index_;
        // The text is normally UTF-8 already; bytes that are not are refused
        // here rather than passed on into the database.
        if (!is_valid_utf8(out)) return fail(kInvalidUnicodeCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(text_.substr(start, index_ - start));
        ++index_;
        if (!parse_escape(out)) return false;
        start = index_;
        continue;
      }
      // Consuming the control byte first puts the error column on it.
      ++index_;
      return fail(kControlCharacter);
    }
  }

  bool ignore_escape() {
    uint8_t c = 0;
    if (!next_or_eof(c)) return false;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        uint16_t ignored = 0;
        return decode_hex_escape(ignored);
      }
      default:
        return fail(kInvalidEscape);
    }
  }

  // Finds the closing quote with the same scan as parse_str, but stores nothing and does not check
  // UTF-8. It serves the names and string values inside a skipped value.
  bool ignore_str() {
    for (;;) {
      while (index_ < text_.size() && !needs_attention(static_cast<uint8_t>(text_[index_]))) ++index_;
      if (index_ == text_.size()) return fail(kEofWhileParsingString);
      uint8_t c = static_cast<uint8_t>(text_[index_]);
      if (c == '"') {
        ++index_;
        return true;
      }
      if (c == '\\') {
        ++index_;
        if (!ignore_escape()) return false;
        continue;
      }
      // The control byte is not consumed here, so the column is one lower than parse_str would
      // report for the same byte.
      return fail(kControlCharacter);
    }
  }

  // ---- Numbers ----

  static bool would_overflow(uint64_t value, uint64_t digit) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Tells whether value * 10 + digit exceeds 64 bits without computing it. The limit is
    // 18446744073709551615, so 1844674407370955161 can still take a 5 but not a 6.
    return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
  }

  // Computes significand x 10^exponent. No record field holds a float; the result serves the type
  // error that quotes the number, or fails as out of range.
  bool f64_from_parts(bool positive, uint64_t significand, int32_t exponent, double& out) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    for (;;) {
      // The exponent is widened before it is negated because the smallest int32_t has no positive
      // counterpart in 32 bits.
      uint32_t magnitude =
          exponent < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(exponent)) : static_cast<uint32_t>(exponent);
      if (magnitude < pow10.size()) {
        if (exponent >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) return fail(kNumberOutOfRange);
        } else {
          f /= pow10[magnitude];
        }
        break;
      }
      // Zero stays zero under any exponent, so `0e999` is accepted where `1e999` is out of range.
      if (f == 0.0) break;
      if (exponent >= 0) return fail(kNumberOutOfRange);
      // Exponents below -308 are applied in steps. With -320 the value is divided by 1e308 and
      // then by 1e12. Two such steps bring any 64-bit significand to zero, so even a huge negative
      // exponent ends the loop quickly.
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  // Handles an exponent too long for 32 bits. A non-zero number with a positive exponent is out of
  // range; `1e-99999999999` and `0e99999999999` both become zero. The remaining digits are still
  // consumed and the sign of zero is kept.
  bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double& out) {
    if (!zero_significand && positive_exp) return fail(kNumberOutOfRange);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    out = positive ? 0.0 : -0.0;
    return true;
  }

  // starting_exp carries the shift from digits already read. For `1.5e3` the significand is 15 and
  // starting_exp is -1; adding 3 gives 2, so the value is 15 x 10^2.
  bool parse_exponent(bool positive, uint64_t significand, int32_t starting_exp, double& out) {
    eat_char();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
      eat_char();
    } else if (peek_or_null() == '-') {
      eat_char();
      positive_exp = false;
    }
    auto next = next_char();
    if (!next) return fail(kEofWhileParsingValue);
    // At least one digit must follow the mark and its optional sign. The end of the text was
    // reported above as an unfinished value.
    if (*next < '0' || *next > '9') return fail(kInvalidNumber);
    int32_t exp = *next - '0';
    for (;;) {
      uint8_t c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat_char();
      int32_t digit = c - '0';
      constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
      // The same test as would_overflow, for int32_t: 214748364 can take a final 7 but not an 8.
      if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10))
        return parse_exponent_overflow(positive, significand == 0, positive_exp, out);
      exp = exp * 10 + digit;
    }
    // The sum is formed in 64 bits because it can leave the 32-bit range: -5 - 2147483647 is
    // -2147483652. Clamping it does not change the outcome, as f64_from_parts already treats such
    // extremes as zero or out of range.
    int64_t final_exp =
        positive_exp ? static_cast<int64_t>(starting_exp) + exp : static_cast<int64_t>(starting_exp) - exp;
    final_exp =
        std::clamp<int64_t>(final_exp, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return f64_from_parts(positive, significand, static_cast<int32_t>(final_exp), out);
  }

  // Drops the fraction digits that no longer fit in the significand. They lie below its last kept
  // digit, so the exponent stays as it is.
  bool parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent, double& out) {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    uint8_t c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
  }

  bool parse_decimal(bool positive, uint64_t significand, int32_t exponent, double& out) {
    eat_char();
    for (;;) {
      uint8_t c = peek_or_null();
      if (c < '0' || c > '9') break;
      uint64_t digit = c - '0';
      // The digit is tested before it is consumed, so the overflow path starts at that digit.
      if (would_overflow(significand, digit)) return parse_decimal_overflow(positive, significand, exponent, out);
      eat_char();
      // Each fraction digit joins the significand and lowers the exponent by one: `12.34` becomes
      // 1234 with exponent -2.
      significand = significand * 10 + digit;
      exponent -= 1;
    }
    if (exponent == 0) {
      if (peek()) return fail_peek(kInvalidNumber);
      return fail_peek(kEofWhileParsingValue);
    }
    uint8_t c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
  }

  // Continues an integer whose next digit no longer fits in 64 bits. Digits are dropped from here
  // on, but each raises the exponent: 18446744073709551616 ends as 1844674407370955161 with
  // exponent 1.
  bool parse_long_integer(bool positive, uint64_t significand, double& out) {
    int32_t exponent = 0;
    for (;;) {
      uint8_t c = peek_or_null();
      if (c >= '0' && c <= '9') {
        eat_char();
        exponent += 1;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent, out);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent, out);
      } else {
        return f64_from_parts(positive, significand, exponent, out);
      }
    }
  }

  // Decides the kind once the integer digits are read. A '.' or an exponent makes the number a
  // float even when its value is whole, so `1.0` is not accepted as an integer.
  bool parse_number(bool positive, uint64_t significand, Number& out) {
    uint8_t c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
      out.kind = Number::kFloat;
      return c == '.' ? parse_decimal(positive, significand, 0, out.f)
                      : parse_exponent(positive, significand, 0, out.f);
    }
    if (positive) {
      out.kind = Number::kUnsigned;
      out.u = significand;
      return true;
    }
    // The subtraction wraps in unsigned arithmetic and the cast reads it as signed. 5 gives -5,
    // and 9223372036854775808 gives the smallest int64_t. One more than that wraps to a positive
    // number, which the next test catches.
    int64_t negated = static_cast<int64_t>(0 - significand);
    // -0 and magnitudes beyond the signed range become floating point.
    if (negated >= 0) {
      out.kind = Number::kFloat;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::kSigned;
      out.i = negated;
    }
    return true;
  }

  // After an optional '-' that the caller consumed.
  bool parse_integer(bool positive, Number& out) {
    auto next = next_char();
    if (!next) return fail(kEofWhileParsingValue);
    if (*next == '0') {
      uint8_t c = peek_or_null();
      // JSON allows no leading zeros, so `01` fails with the position on the second digit.
      if (c >= '0' && c <= '9') return fail_peek(kInvalidNumber);
      return parse_number(positive, 0, out);
    }
    if (*next < '1' || *next > '9') return fail(kInvalidNumber);
    uint64_t significand = *next - '0';
    for (;;) {
      uint8_t c = peek_or_null();
      if (c < '0' || c > '9') return parse_number(positive, significand, out);
      uint64_t digit = c - '0';
      // The digit that does not fit is left unread, because parse_long_integer has to count it in
      // its exponent.
      if (would_overflow(significand, digit)) {
        out.kind = Number::kFloat;
        return parse_long_integer(positive, significand, out.f);
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }

  bool ignore_exponent() {
    eat_char();
    uint8_t c = peek_or_null();
    if (c == '+' || c == '-') eat_char();
    // The end of the text arrives as zero and is reported as an invalid number, whereas
    // parse_exponent reports an unfinished value.
    c = next_char_or_null();
    if (c < '0' || c > '9') return fail(kInvalidNumber);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    return true;
  }

  bool ignore_decimal() {
    eat_char();
    bool digit_seen = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat_char();
      digit_seen = true;
    }
    if (!digit_seen) return fail_peek(kInvalidNumber);
    uint8_t c = peek_or_null();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
  }

  // Checks the form of a number after any minus sign and computes nothing. A skipped `1e999`
  // therefore passes, although reading it as a value would be out of range.
  bool ignore_integer() {
    uint8_t first = next_char_or_null();
    if (first == '0') {
      uint8_t c = peek_or_null();
      if (c >= '0' && c <= '9') return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    } else {
      return fail(kInvalidNumber);
    }
    uint8_t c = peek_or_null();
    if (c == '.') return ignore_decimal();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
  }

  // ---- Skipping a value of any shape (unknown keys) ----

  bool ignore_value() {
    // Open brackets are kept in this string instead of in recursive calls, so deep nesting in a
    // skipped value uses heap memory and not the call stack.
    std::string frames;  // open '[' and '{' below the current one
    // The container that directly holds the value about to be read; empty for the outermost value.
    std::optional<char> enclosing;
    for (;;) {
      auto peeked = parse_whitespace();
      if (!peeked) return fail_peek(kEofWhileParsingValue);
      std::optional<char> opened;
      switch (*peeked) {
        case 'n':
          eat_char();
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          eat_char();
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          eat_char();
          if (!parse_ident("alse")) return false;
          break;
        case '-':
          eat_char();
          if (!ignore_integer()) return false;
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          if (!ignore_integer()) return false;
          break;
        case '"':
          eat_char();
          if (!ignore_str()) return false;
          break;
        case '[':
        case '{':
          // A nested container begins, so its parent moves to the stack. In `[[1],2]` the outer
          // '[' waits there while the inner array is read.
          if (enclosing) frames += *enclosing;
          enclosing.reset();
          eat_char();
          opened = static_cast<char>(*peeked);
          break;
        default:
          return fail_peek(kExpectedSomeValue);
      }

      bool accept_comma;
      char frame;
      if (opened) {
        // Directly after an opening bracket a comma is not taken as a separator. It stays unread,
        // and `[,` then fails as a missing value, `{,` as a missing key.
        accept_comma = false;
        frame = *opened;
      } else if (enclosing) {
        accept_comma = true;
        frame = *enclosing;
        enclosing.reset();
      } else if (!frames.empty()) {
        accept_comma = true;
        frame = frames.back();
        frames.pop_back();
      } else {
        // Neither a container was opened nor is one around the value: it was a plain scalar, and
        // the skip is complete.
        return true;
      }

      for (;;) {
        auto c = parse_whitespace();
        // After a comma another element must follow. `[1,]` therefore fails at the bracket with
        // "expected value", while has_next_element names the trailing comma.
        if (c && *c == ',' && accept_comma) {
          eat_char();
          break;
        }
        if (c && ((*c == ']' && frame == '[') || (*c == '}' && frame == '{'))) {
          eat_char();
          if (frames.empty()) return true;
          frame = frames.back();
          frames.pop_back();
          // The container just closed was itself an element of its parent, so the parent now
          // expects a comma or its own closing bracket.
          accept_comma = true;
          continue;
        }
        if (c) {
          if (accept_comma) return fail_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
          // Only reached right after an opening bracket: the byte begins the first element and is
          // left for the code below.
          break;
        }
        return fail_peek(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject);
      }

      // An object element starts with a string key and a colon. Both are consumed here, so that
      // the next turn of the loop finds the value itself.
      if (frame == '{') {
        auto c = parse_whitespace();
        if (!c) return fail_peek(kEofWhileParsingObject);
        if (*c != '"') return fail_peek(kKeyMustBeAString);
        eat_char();
        if (!ignore_str()) return false;
        c = parse_whitespace();
        if (!c) return fail_peek(kEofWhileParsingObject);
        if (*c != ':') return fail_peek(kExpectedColon);
        eat_char();
      }
      enclosing = frame;
    }
  }

  // ---- What was found, for type errors ----

  // Reads the value that has the wrong type, to describe it.
  bool peek_invalid_type(std::string_view expected) {
    // Returns false on every path. Scalars are read in full first, so a malformed one reports its
    // syntax error instead of the type error. Type errors are left without a position for the
    // caller to fix: in `{"trigger":5}` the column is 12, just after the 5.
    switch (peek_or_null()) {
      case 'n':
        eat_char();
        if (!parse_ident("ull")) return false;
        return fail_unpositioned(invalid_json_type(describe_json_found(JsonKind::Null), expected));
      case 't':
        eat_char();
        if (!parse_ident("rue")) return false;
        return fail_unpositioned(invalid_json_type(describe_json_found(JsonKind::Boolean, "true"), expected));
      case 'f':
        eat_char();
        if (!parse_ident("alse")) return false;
        return fail_unpositioned(invalid_json_type(describe_json_found(JsonKind::Boolean, "false"), expected));
      case '-': {
        eat_char();
        Number n;
        if (!parse_integer(false, n)) return false;
        return fail_unpositioned(invalid_json_type(n.describe(), expected));
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        Number n;
        if (!parse_integer(true, n)) return false;
        return fail_unpositioned(invalid_json_type(n.describe(), expected));
      }
      case '"': {
        eat_char();
        std::string s;
        if (!parse_str(s)) return false;
        return fail_unpositioned(invalid_json_type(describe_json_found(JsonKind::String, debug_quoted(s)), expected));
      }
      case '[':
        // Arrays and objects are named without being consumed, so the position stays before their
        // opening bracket.
        return fail_unpositioned(invalid_json_type(describe_json_found(JsonKind::Array), expected));
      case '{':
        return fail_unpositioned(invalid_json_type(describe_json_found(JsonKind::Object), expected));
      default:
        return fail_peek(kExpectedSomeValue);
    }
  }

  // ---- Scalars ----

  bool read_string(std::string& out) {
    auto peeked = parse_whitespace();
    if (!peeked) return fail_peek(kEofWhileParsingValue);
    bool ok;
    if (*peeked == '"') {
      eat_char();
      ok = parse_str(out);
    } else {
      // A wrong type leaves an error without a position, which fix_position completes; errors from
      // parse_str already have theirs.
      ok = peek_invalid_type("a string");
    }
    if (!ok) fix_position();
    return ok;
  }

  bool read_bool(bool& out) {
    auto peeked = parse_whitespace();
    if (!peeked) return fail_peek(kEofWhileParsingValue);
    bool ok;
    if (*peeked == 't') {
      eat_char();
      ok = parse_ident("rue");
      // Assigned even if the word is misspelt, so the caller must go by the returned flag.
      out = true;
    } else if (*peeked == 'f') {
      eat_char();
      ok = parse_ident("alse");
      out = false;
    } else {
      ok = peek_invalid_type("a boolean");
    }
    if (!ok) fix_position();
    return ok;
  }

  bool read_u32(uint32_t& out) {
    auto peeked = parse_whitespace();
    if (!peeked) return fail_peek(kEofWhileParsingValue);
    bool ok;
    if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
      bool positive = *peeked != '-';
      if (!positive) eat_char();
      Number n;
      // Short-circuiting keeps a syntax error from parse_integer; the range is checked only for a
      // well-formed number.
      ok = parse_integer(positive, n) && number_as_u32(n, out);
    } else {
      ok = peek_invalid_type("u32");
    }
    if (!ok) fix_position();
    return ok;
  }

  // Accepts 0 to 4294967295. 4294967296 and -1 are integers and give "invalid value"; `1.0` and
  // `-0` were parsed as floats and give a type error.
  bool number_as_u32(const Number& n, uint32_t& out) {
    switch (n.kind) {
      case Number::kUnsigned:
        if (n.u > std::numeric_limits<uint32_t>::max())
          return fail_unpositioned("invalid value: " + n.describe() + ", expected u32");
        out = static_cast<uint32_t>(n.u);
        return true;
      case Number::kSigned:
        return fail_unpositioned("invalid value: " + n.describe() + ", expected u32");
      case Number::kFloat:
        return fail_unpositioned(invalid_json_type(n.describe(), "u32"));
    }
    return false;
  }

  // ---- Arrays ----

  // Whether the array holds another element; `first` tracks the comma rule.
  bool has_next_element(bool& first, bool& has_next) {
    // Consumes the comma before an element but leaves the element and the closing bracket unread.
    // Asking again at the ']' therefore gives the same answer, which the visitors with optional
    // fields rely on.
    auto c = parse_whitespace();
    if (!c) return fail_peek(kEofWhileParsingList);
    if (*c == ']') {
      has_next = false;
      return true;
    }
    if (first) {
      first = false;
      has_next = true;
      return true;
    }
    if (*c != ',') return fail_peek(kExpectedListCommaOrEnd);
    eat_char();
    c = parse_whitespace();
    if (!c) return fail_peek(kEofWhileParsingValue);
    // Checked here because only this point knows that a comma came directly before the bracket.
    if (*c == ']') return fail_peek(kTrailingComma);
    has_next = true;
    return true;
  }

  // A struct visitor stops after its last field, so surplus elements are found here.
  // `["a","b",false,1]` gives "trailing characters", and `["a","b",false,]` gives "trailing
  // comma".
  bool end_seq() {
    auto c = parse_whitespace();
    if (!c) return fail_peek(kEofWhileParsingList);
    if (*c == ']') {
      eat_char();
      return true;
    }
    if (*c == ',') {
      eat_char();
      auto after = parse_whitespace();
      if (after && *after == ']') return fail_peek(kTrailingComma);
      return fail_peek(kTrailingCharacters);
    }
    return fail_peek(kTrailingCharacters);
  }

  // ---- Objects ----

  // The next key, or nothing at the closing brace.
  bool next_key(bool& first, std::optional<std::string>& key) {
    // Success with an empty key means the closing brace was seen; it stays unread for end_map.
    key.reset();
    auto c = parse_whitespace();
    if (!c) return fail_peek(kEofWhileParsingObject);
    if (*c == '}') return true;
    // The comma is accepted only between members. For `{,` the first flag is still set, so the
    // comma is treated as a bad key.
    if (*c == ',' && !first) {
      eat_char();
      c = parse_whitespace();
    } else if (first) {
      first = false;
    } else {
      return fail_peek(kExpectedObjectCommaOrEnd);
    }
    if (!c) return fail_peek(kEofWhileParsingValue);
    if (*c == '"') {
      eat_char();
      std::string name;
      if (!parse_str(name)) return false;
      key = std::move(name);
      return true;
    }
    // A brace can reach this point only after a comma, since one without a comma returned above.
    if (*c == '}') return fail_peek(kTrailingComma);
    return fail_peek(kKeyMustBeAString);
  }

  bool parse_object_colon() {
    auto c = parse_whitespace();
    if (!c) return fail_peek(kEofWhileParsingObject);
    if (*c != ':') return fail_peek(kExpectedColon);
    eat_char();
    return true;
  }

  // After a successful visitor the next byte is the '}' at which next_key stopped. The error
  // branches are taken only when the contents failed, and finish_compound then discards their
  // message.
  bool end_map() {
    auto c = parse_whitespace();
    if (!c) return fail_peek(kEofWhileParsingObject);
    if (*c == '}') {
      eat_char();
      return true;
    }
    if (*c == ',') return fail_peek(kTrailingComma);
    return fail_peek(kTrailingCharacters);
  }

  // The key is already consumed, so the colon must be checked before the value can be skipped.
  bool skip_value() { return parse_object_colon() && ignore_value(); }

  // ---- Mapping ----

  bool read_mapping(Mapping& out) {
    return read_struct(out, &Reader::visit_mapping_fields_seq, &Reader::visit_mapping_map, "struct Mapping");
  }

  // Reads trigger, replacement and is_sensitive by position. The first two are required and the
  // third defaults to false. The length in an error is the number of elements found.
  bool visit_mapping_fields_seq(Mapping& out) {
    static constexpr const char* kExpected = "struct Mapping with 3 elements";
    bool first = true, has_next = false;
    if (!has_next_element(first, has_next)) return false;
    if (!has_next) return fail_unpositioned(std::string("invalid length 0, expected ") + kExpected);
    if (!read_string(out.trigger)) return false;
    if (!has_next_element(first, has_next)) return false;
    if (!has_next) return fail_unpositioned(std::string("invalid length 1, expected ") + kExpected);
    if (!read_string(out.replacement)) return false;
    if (!has_next_element(first, has_next)) return false;
    out.is_sensitive = false;
    if (has_next && !read_bool(out.is_sensitive)) return false;
    return true;
  }

  bool visit_mapping_map(Mapping& out) {
    // The optionals separate "not seen" from any value seen, which the duplicate and missing
    // checks need. out is written only after all checks have passed.
    std::optional<std::string> trigger, replacement;
    std::optional<bool> is_sensitive;
    bool first = true;
    for (;;) {
      std::optional<std::string> key;
      if (!next_key(first, key)) return false;
      if (!key) break;
      if (*key == "trigger") {
        // Tested before the colon and the second value are read, so a duplicate is reported even
        // if its value is malformed.
        if (trigger) return fail_unpositioned("duplicate field `trigger`");
        std::string value;
        if (!parse_object_colon() || !read_string(value)) return false;
        trigger = std::move(value);
      } else if (*key == "replacement") {
        if (replacement) return fail_unpositioned("duplicate field `replacement`");
        std::string value;
        if (!parse_object_colon() || !read_string(value)) return false;
        replacement = std::move(value);
      } else if (*key == "is_sensitive") {
        if (is_sensitive) return fail_unpositioned("duplicate field `is_sensitive`");
        bool value = false;
        if (!parse_object_colon() || !read_bool(value)) return false;
        is_sensitive = value;
      } else if (!skip_value()) {
        return false;
      }
    }
    if (!trigger) return fail_unpositioned("missing field `trigger`");
    if (!replacement) return fail_unpositioned("missing field `replacement`");
    out.trigger = std::move(*trigger);
    out.replacement = std::move(*replacement);
    out.is_sensitive = is_sensitive.value_or(false);
    return true;
  }

  // ---- Mapping lists ----

  bool visit_mapping_seq(std::vector<Mapping>& out) {
    // Earlier contents are dropped. If a later mapping fails, out keeps those read before it, so
    // it must not be used after a failure.
    out.clear();
    bool first = true;
    for (;;) {
      bool has_next = false;
      if (!has_next_element(first, has_next)) return false;
      if (!has_next) return true;
      Mapping mapping;
      if (!read_mapping(mapping)) return false;
      out.push_back(std::move(mapping));
    }
  }

  bool read_nested_mapping_list(std::vector<Mapping>& out) { return read_mapping_list(out); }

  // ---- Config ----

  bool visit_config_seq(Config& out) {
    bool first = true, has_next = false;
    // Starts from a fresh Config, so enabled and show_popup keep its initial values when the array
    // ends before them.
    out = Config{};
    if (!has_next_element(first, has_next)) return false;
    out.version = kConfigVersion;
    if (has_next && !read_u32(out.version)) return false;
    if (!has_next_element(first, has_next)) return false;
    // mappings is the one required element. An empty array also arrives here, because a missing
    // version is filled in and the unread ']' ends the array again; the message then still says
    // length 1.
    if (!has_next) return fail_unpositioned("invalid length 1, expected struct Config with 4 elements");
    if (!read_nested_mapping_list(out.mappings)) return false;
    if (!has_next_element(first, has_next)) return false;
    if (has_next && !read_bool(out.enabled)) return false;
    // If the array ended before enabled, this sees the same ']' again and show_popup is left alone
    // too.
    if (!has_next_element(first, has_next)) return false;
    if (has_next && !read_bool(out.show_popup)) return false;
    return true;
  }

  // Accepts the keys in any order. Only mappings is required; a missing version becomes
  // kConfigVersion, and missing flags become true.
  bool visit_config_map(Config& out) {
    std::optional<uint32_t> version;
    std::optional<std::vector<Mapping>> mappings;
    std::optional<bool> enabled, show_popup;
    bool first = true;
    for (;;) {
      std::optional<std::string> key;
      if (!next_key(first, key)) return false;
      if (!key) break;
      if (*key == "version") {
        if (version) return fail_unpositioned("duplicate field `version`");
        uint32_t value = 0;
        if (!parse_object_colon() || !read_u32(value)) return false;
        version = value;
      } else if (*key == "mappings") {
        if (mappings) return fail_unpositioned("duplicate field `mappings`");
        std::vector<Mapping> value;
        if (!parse_object_colon() || !read_nested_mapping_list(value)) return false;
        mappings = std::move(value);
      } else if (*key == "enabled") {
        if (enabled) return fail_unpositioned("duplicate field `enabled`");
        bool value = true;
        if (!parse_object_colon() || !read_bool(value)) return false;
        enabled = value;
      } else if (*key == "show_popup") {
        if (show_popup) return fail_unpositioned("duplicate field `show_popup`");
        bool value = true;
        if (!parse_object_colon() || !read_bool(value)) return false;
        show_popup = value;
      } else if (!skip_value()) {
        return false;
      }
    }
    // Raised with the closing brace still unread; the closing step consumes it before read_struct
    // fixes the position.
    if (!mappings) return fail_unpositioned("missing field `mappings`");
    out.version = version.value_or(kConfigVersion);
    out.mappings = std::move(*mappings);
    out.enabled = enabled.value_or(true);
    out.show_popup = show_popup.value_or(true);
    return true;
  }

  // A view, not a copy: the caller's text must outlive the Reader.
  std::string_view text_;
  // The number of bytes consumed so far, which is also the offset of the next byte.
  size_t index_ = 0;
  std::optional<PendingError> error_;
};

}  // namespace

Result<std::vector<Mapping>> read_mapping_list_json(std::string_view text) {
  Reader reader(text);
  std::vector<Mapping> mappings;
  // end() runs only if the list was read, so its check cannot replace the first error.
  if (!reader.read_mapping_list(mappings) || !reader.end()) return reader.take_error();
  return mappings;
}

Result<Config> read_config_json(std::string_view text) {
  Reader reader(text);
  Config config;
  if (!reader.read_config(config) || !reader.end()) return reader.take_error();
  return config;
}

}  // namespace brevora
