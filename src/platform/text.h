// Text helpers: the one place that converts between UTF-8 and UTF-16, plus
// small string utilities shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevora {

// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);
// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Nothing when the input is not valid UTF-16 / UTF-8.
std::optional<std::string> to_utf8_strict(std::wstring_view wide);
std::optional<std::wstring> to_wide_strict(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Unicode white space at both ends.
std::string trim(std::string_view text);
// Unicode white space at the end only.
std::string trim_end(std::string_view text);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at `pos` and moves past it; nothing for an invalid
// sequence, in which case `pos` moves past the offending lead byte only.
std::optional<char32_t> decode_utf8(std::string_view s, size_t& pos);
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);
bool contains(std::string_view haystack, std::string_view needle);
// Every occurrence of `from` replaced by `to`, left to right, without
// rescanning what was put in; an empty `from` changes nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

std::string to_hex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);

// Overwrites the characters before the string is released, so typed text and
// decrypted replacements do not linger in freed memory.
void secure_clear(std::string& text);
void secure_clear(std::wstring& text);
void secure_clear(std::vector<uint8_t>& bytes);

// Owns a text that is wiped when it goes away.
class SecretString {
 public:
  SecretString() = default;
  // A short text moved from keeps its characters in place: wiped too.
  explicit SecretString(std::string text) : text_(std::move(text)) { secure_clear(text); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      text_ = std::move(other.text_);
      other.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  const std::string& str() const { return text_; }
  std::string& str() { return text_; }
  void clear() { secure_clear(text_); }

 private:
  std::string text_;
};

}  // namespace brevora
