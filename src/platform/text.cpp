/*
 * Converts text between UTF-8 and UTF-16 and offers trimming, ASCII case, search, hex and wiping
 * helpers. Reading UTF-8 rests on decode_utf8, which is called in a loop with a position it
 * advances itself; append_utf8 and append_utf16 write the code points back out. The strict
 * converters give up at the first invalid sequence, while the lenient ones put U+FFFD in its place
 * and go on. Nothing here keeps state between calls.
 */
#include "text.h"

#include <algorithm>

namespace brevora {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Volatile stores, so the compiler cannot drop the wipe of memory that is
// about to be released; plain C++ keeps this unit free of system headers,
// which lets the parsers that use it build for the fuzzers on any platform.
void wipe_memory(void* data, size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace

// The lead byte carries the length and the top bits, and each following byte carries six more.
// U+20AC takes the three-byte branch and gives E2 82 AC. The code point is not checked, so callers
// must not pass surrogates or values above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at `pos`; nothing for an invalid sequence, in which
// case `pos` moves past the offending lead byte only.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos) {
  // Precondition: `pos` is less than s.size(), since the lead byte is read without a check. On
  // every path `pos` moves by at least one, so the callers' loops always end.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t len;
  char32_t cp;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
    ++pos;
    return std::nullopt;
  }
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      // Only the lead is skipped, so the byte that broke the sequence is looked at again. E2 82 41
      // yields two invalid results and then "A".
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces from U+2000 to U+200A; the zero-width space U+200B is not
      // included.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_end(std::string_view text) {
  // Walks forward, because code points cannot be decoded backwards with decode_utf8, and `end`
  // stays just past the last one that is not a space. Invalid bytes count as text and are kept.
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto cp = decode_utf8(text, pos);
    if (!cp || !is_unicode_space(*cp)) end = pos;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> to_utf8_strict(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
      // Each half of the pair holds ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600. The extra ++i steps over the low half, which would otherwise be taken for a lone
      // surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Only this unit is replaced; whatever follows a lone high surrogate is converted on its own
      // in the next round.
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

namespace {
void append_utf16(std::wstring& out, char32_t cp) {
  if (cp >= 0x10000) {
    // The reverse of the pairing in to_utf8: U+1F600 less 0x10000 is 0xF600, which splits into
    // D83D and DE00.
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}
}  // namespace

std::optional<std::wstring> to_wide_strict(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    auto cp = decode_utf8(utf8, pos);
    if (!cp) return std::nullopt;
    append_utf16(out, *cp);
  }
  return out;
}

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  // Enough for any input: a sequence never yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) append_utf16(out, decode_utf8(utf8, pos).value_or(kReplacement));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();)
    if (!decode_utf8(bytes, pos)) return false;
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) append_utf8(out, decode_utf8(bytes, pos).value_or(kReplacement));
  return out;
}

std::string trim(std::string_view text) {
  // Walks code points so multi-byte spaces (U+3000 and friends) are trimmed too.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    auto cp = decode_utf8(text, next);
    if (!cp || !is_unicode_space(*cp)) break;
    begin = next;
  }
  // Starting from `begin` makes text that is all spaces come out empty.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    auto cp = decode_utf8(text, pos);
    if (!cp || !is_unicode_space(*cp)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in every text.
  return haystack.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping over the inserted text keeps the loop finite when `to` contains `from`, as in
    // replacing "a" by "aa".
    pos += to.size();
  }
  return text;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
  // Two digits make one byte, so an odd length is refused. An empty text gives an empty vector,
  // and a single bad digit rejects the whole input.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives 3 << 4 | 15 = 63.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The whole capacity is wiped: a string that shrank still holds old bytes past its size.
void secure_clear(std::string& text) {
  wipe_memory(text.data(), text.capacity());
  text.clear();
}

void secure_clear(std::wstring& text) {
  // capacity() counts characters, while the wipe counts bytes.
  wipe_memory(text.data(), text.capacity() * sizeof(wchar_t));
  text.clear();
}

void secure_clear(std::vector<uint8_t>& bytes) {
  // A vector that never allocated may have a null data pointer.
  if (bytes.capacity() > 0) wipe_memory(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace brevora
