// The RTF reader with code pages of the test's own: which page decodes the
// \'hh bytes, and what happens when the named page or every page refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtf_text.h"

namespace brevora {
namespace {

struct Case {
  const char* rtf;
  const char* text;
  std::vector<uint32_t> decoded_with;  // the pages asked, in order
};

class RtfCodePageTest : public ::testing::TestWithParam<Case> {};

TEST_P(RtfCodePageTest, BytesGoThroughTheNamedPageThenTheDefaultThenAsLatin1) {
  std::vector<uint32_t> asked;
  // 1252 decodes by adding 0x100 to each byte, so its output is recognisable;
  // 65001 decodes only valid UTF-8; 850 is known but decodes nothing.
  RtfCodePages pages{[](uint32_t cp) { return cp == 1252 || cp == 65001 || cp == 850; },
                     [&](uint32_t cp, std::string_view bytes) -> std::optional<std::string> {
                       asked.push_back(cp);
                       if (cp == 65001) return std::string(bytes);
                       if (cp != 1252) return std::nullopt;
                       std::string out;
                       for (char b : bytes) out += "<" + std::to_string(static_cast<unsigned char>(b)) + ">";
                       return out;
                     }};
  const Case& c = GetParam();
  EXPECT_EQ(rtf_to_text(c.rtf, pages), c.text);
  EXPECT_EQ(asked, c.decoded_with);
}

INSTANTIATE_TEST_SUITE_P(Pages, RtfCodePageTest,
                         ::testing::Values(
                             // No \ansicpg: the default page, once for a run of escapes.
                             Case{"{\\rtf1 a\\'e9\\'e8b}", "a<233><232>b", {1252}},
                             // A named page that decodes.
                             Case{"{\\rtf1\\ansicpg65001 \\'c3\\'a9}", "\xC3\xA9", {65001}},
                             // Known but refusing: the default page takes over.
                             Case{"{\\rtf1\\ansicpg850 \\'41}", "<65>", {850, 1252}},
                             // Unknown pages are ignored, so the default applies from the start.
                             Case{"{\\rtf1\\ansicpg999 \\'41\\ansicpg0 \\'42}", "<65><66>", {1252}},
                             // Escapes inside a destination are never decoded.
                             Case{"{\\rtf1{\\*\\x \\'41}{\\fonttbl \\'42}c}", "c", {}}));

TEST(RtfCodePageTest, EveryPageRefusingGivesEachByteAsItsOwnCharacter) {
  RtfCodePages none{[](uint32_t) { return true; },
                    [](uint32_t, std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  EXPECT_EQ(rtf_to_text("{\\rtf1 \\'e9\\'41}", none),
            "\xC3\xA9"
            "A");
}

// Found by the fuzzer: \u13 put a carriage return inside a line, and \u0
// a NUL into the typed text. Characters named by \uN or \'hh follow the
// rule of the source's own: no control characters but the tab, and a line
// break (CR, LF or CR LF) ends one line.
TEST(RtfCodePageTest, NamedControlCharactersAreNoTextButNamedLineBreaksAre) {
  RtfCodePages ascii{[](uint32_t) { return true; },
                     [](uint32_t, std::string_view bytes) -> std::optional<std::string> {
                       std::string out;
                       for (char b : bytes) out += static_cast<char>(b & 0x7F) == b ? b : '?';
                       return out;
                     }};
  const struct {
    const char* rtf;
    const char* text;
  } cases[] = {
      {"{\\rtf1\\uc0 a\\u13 b}", "a\nb"},
      {"{\\rtf1\\uc0 a\\u13\\u10 b\\u10 c}", "a\nb\nc"},
      {"{\\rtf1\\uc0 a\\u0 b\\u7 c\\u9 d\\u127 e}", "abc\tde"},
      {"{\\rtf1 a\\'0d\\'0ab\\'00c\\'09d}", "a\nbc\td"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf, ascii), c.text) << c.rtf;
}

}  // namespace
}  // namespace brevora
