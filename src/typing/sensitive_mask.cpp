/*
 * Builds the preview by putting the lock prefix before a mask, which mask_text picks from the
 * first shape that fits: fixed-size numbers, cards, telephone numbers, e-mail addresses, then
 * plain length. The number shapes are tested on bytes, while the last two work on UTF-8
 * characters, so a multi-byte character becomes a single bullet.
 */
#include "sensitive_mask.h"

#include <algorithm>
#include <vector>

namespace brevora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters of a UTF-8 text as views of their bytes.
std::vector<std::string_view> split_characters(std::string_view text) {
  std::vector<std::string_view> characters;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    // A character ends where the next byte is not a continuation byte (10xxxxxx). The end test
    // comes first so that text[i] is never read past the view.
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      characters.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return characters;
}

std::string last_four_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (is_digit(c)) digits.push_back(c);
  return digits.size() > 4 ? digits.substr(digits.size() - 4) : digits;
}

std::size_t count_of(std::string_view text, char wanted) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), wanted));
}

std::string join(const std::vector<std::string_view>& characters, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text.append(characters[i]);
  return text;
}

std::string mask_by_length(const std::vector<std::string_view>& characters) {
  const std::size_t m = characters.size();
  if (m <= 4) return bullet_mask(m);
  // Each range keeps the bullet count from wrapping below zero and the mask as long as the text: 8
  // characters give 2 + 5 + 1.
  if (m <= 8) return join(characters, 0, 2) + bullet_mask(m - 3) + join(characters, m - 1, m);
  if (m <= 16) return join(characters, 0, 2) + bullet_mask(m - 4) + join(characters, m - 2, m);
  return join(characters, 0, 3) + bullet_mask(m - 6) + join(characters, m - 3, m);
}

std::string mask_text(std::string_view r) {
  const std::size_t n = r.size();
  if (n == 0) return {};

  const std::size_t digits = static_cast<std::size_t>(std::count_if(r.begin(), r.end(), is_digit));
  const std::size_t hyphens = count_of(r, '-');

  if (n == 9 && digits == 9) return bullet_mask(5) + std::string(r.substr(5));
  if (n == 11 && hyphens == 2) return "•••-••-••••";

  const bool card_characters_only =
      std::all_of(r.begin(), r.end(), [](char c) { return is_digit(c) || c == '-' || c == ' '; });
  // Must precede the telephone test, which would also take a hyphenated number of 13 to 15 digits.
  // The grouped masks have a fixed layout, whatever the real digit count.
  if (n >= 13 && card_characters_only && digits >= 13 && digits <= 19) {
    if (hyphens > 0) return "••••-••••-••••-" + last_four_digits(r);
    if (count_of(r, ' ') > 0) return "•••• •••• •••• " + last_four_digits(r);
    return bullet_mask(digits - 4) + last_four_digits(r);
  }

  // "(555) 123-4567" gives "(•••) •••-4567", and "555-1234" gives "•••-1234".
  if (hyphens > 0 && digits >= 7 && digits <= 15) {
    if (count_of(r, '(') > 0) return "(•••) •••-" + last_four_digits(r);
    if (hyphens == 2) return "•••-•••-" + last_four_digits(r);
    return "•••-" + last_four_digits(r);
  }

  const auto characters = split_characters(r);
  if (const std::size_t at = r.find('@'); at != std::string_view::npos && at > 0) {
    const std::size_t before = split_characters(r.substr(0, at)).size();
    const std::string domain(r.substr(at));
    if (before == 1) return join(characters, 0, 1) + domain;
    return join(characters, 0, 2) + bullet_mask(before - 2) + domain;
  }

  return mask_by_length(characters);
}

}  // namespace

std::string bullet_mask(std::size_t count) {
  std::string text;
  text.reserve(count * kBullet.size());
  for (std::size_t i = 0; i < count; ++i) text.append(kBullet);
  return text;
}

std::string mask_sensitive_replacement(std::string_view replacement) {
  return std::string(kLockPrefix) + mask_text(replacement);
}

}  // namespace brevora
