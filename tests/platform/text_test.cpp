/*
 * Checks the text helpers on fixed samples: conversion between UTF-8 and UTF-16 in its lenient and
 * strict forms, trimming, hex coding and the wiping of a string's buffer.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace brevora {
namespace {

TEST(Utf, RoundTripsAcrossPlanes) {
  const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 grin"};
  for (const auto& s : samples) {
    EXPECT_EQ(to_utf8(to_wide(s)), s);
    EXPECT_EQ(to_utf8_strict(*to_wide_strict(s)), s);
  }
  EXPECT_EQ(to_wide("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

TEST(Utf, InvalidInputIsRefusedOrReplaced) {
  // In order: a byte that never occurs in UTF-8, a lead byte alone, an overlong slash, an encoded
  // surrogate, and a three-byte sequence cut after two.
  const std::string invalid[] = {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82"};
  for (const auto& s : invalid) {
    EXPECT_FALSE(is_valid_utf8(s)) << s;
    EXPECT_FALSE(to_wide_strict(s).has_value()) << s;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(s))) << s;
  }
  EXPECT_FALSE(to_utf8_strict(std::wstring(1, wchar_t(0xD800))).has_value());
  // The lenient conversion turns an unpaired surrogate into U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(to_utf8(std::wstring(1, wchar_t(0xDC00))), "\xEF\xBF\xBD");
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(trim("   "), "");
}

TEST(Hex, RoundTripsAndRejectsBadDigits) {
  std::vector<uint8_t> bytes{0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(to_hex(bytes), "00ab7fff");
  EXPECT_EQ(from_hex("00ab7fff"), bytes);
  EXPECT_EQ(from_hex("00AB7FFF"), bytes);
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(SecureClear, WipesTheWholeCapacity) {
  std::string text(64, 'x');
  const char* storage = text.data();
  // Shrinking keeps the buffer: indexes 4 to 63 still hold 'x', so wiping only size() bytes would
  // leave them.
  text.resize(3);
  secure_clear(text);
  EXPECT_TRUE(text.empty());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(storage[i], '\0') << i;
}

}  // namespace
}  // namespace brevora
