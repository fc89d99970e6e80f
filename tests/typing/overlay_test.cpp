// The overlay's arithmetic: the size measured from the preview text, the
// place next to the caret within the screen, and the caret points that are
// too suspicious to use.
#include <gtest/gtest.h>

#include "overlay.h"

namespace brevora {
namespace {

// Measured as the paint draws it: the overlay's font on a memory DC.
class OverlaySize : public testing::Test {
 protected:
  // The font is selected before any measuring, because GDI measures text with whatever font the DC
  // holds. The previous object is kept for the destructor to put back.
  OverlaySize() : dc_(CreateCompatibleDC(nullptr)), font_(create_overlay_font()) {
    old_font_ = SelectObject(dc_, font_);
  }
  ~OverlaySize() override {
    // The order matters: GDI does not delete a font that is still selected into a DC, so the old
    // one goes back first.
    SelectObject(dc_, old_font_);
    DeleteObject(font_);
    DeleteDC(dc_);
  }
  brevora::OverlaySize measure(std::string_view text) { return measure_overlay_size(dc_, text); }

  HDC dc_;
  HFONT font_;
  HGDIOBJ old_font_;
};

TEST_F(OverlaySize, IsAsWideAsTheTextWithinItsBounds) {
  ASSERT_TRUE(font_);
  EXPECT_EQ(measure("").width, 100) << "at least 100";
  EXPECT_EQ(measure("").height, 40) << "at least 40";
  const auto short_text = measure("On my way!");
  const auto longer_text = measure("On my way! See you there in five minutes");
  EXPECT_EQ(short_text.height, 40) << "one line";
  EXPECT_GT(longer_text.width, short_text.width);
  EXPECT_EQ(longer_text.height, 40) << "still one line";
  // 601 characters with a single space, which gives the wrap a place to break. One line of this
  // would be far wider than the 500 cap.
  const auto too_long = measure(std::string(300, 'a') + " " + std::string(300, 'b'));
  EXPECT_EQ(too_long.width, 500) << "at most 500";
  EXPECT_GT(too_long.height, 40) << "wrapped at the cap";
}

TEST_F(OverlaySize, TheWidestLineDecides) {
  const auto lines = measure("short\nthe longest line\nmid");
  EXPECT_EQ(lines.width, measure("the longest line").width);
  // The middle line is left out of neither side: three lines must stand taller than two.
  EXPECT_GT(lines.height, measure("the longest line\nmid").height);
  EXPECT_EQ(measure("the longest line\r\nshort").width, measure("the longest line").width) << "CR ends the line";
}

TEST_F(OverlaySize, AnAmpersandIsTextNotAMnemonic) {
  // Were "&" read as a mnemonic prefix, it would vanish and leave two spaces, which is exactly the
  // text on the right, and the widths would be equal.
  EXPECT_GT(measure("Tom & Jerry & Spike & Tyke").width, measure("Tom  Jerry  Spike  Tyke").width);
}

TEST(OverlayPosition, SitsAboveTheCaretInsideTheScreen) {
  const int sw = GetSystemMetrics(SM_CXSCREEN);
  const int sh = GetSystemMetrics(SM_CYSCREEN);
  // The fixed numbers in the table need this much room, or the right and bottom limits would move
  // cases that are meant to be unaffected.
  ASSERT_GT(sw, 600);
  ASSERT_GT(sh, 400);
  struct Case {
    const char* name;
    int x, y;
    size_t trigger;
    int w, h;
    LONG left, top;
  };
  // The expected places follow from 8 px to the left per trigger byte and 8 px of gap above. For a
  // caret at 400, 300 with 3 bytes and height 40, left is 400 - 24 = 376 and top is 300 - 40 - 8 =
  // 252. At y = 40 the top would be -8, under the margin of 10, so it becomes 40 + 25 = 65; at y =
  // 58 it is exactly 10 and stays above.
  const Case cases[] = {
      {"above the caret, shifted by the trigger", 400, 300, 3, 111, 40, 400 - 24, 300 - 48},
      {"near the right edge", sw - 20, 300, 3, 111, 40, sw - 111 - 10, 252},
      {"too close to the top: below the caret", 400, 40, 3, 111, 40, 376, 65},
      {"just room above", 400, 58, 3, 111, 40, 376, 10},
      {"near the bottom edge", 400, sh + 100, 3, 111, 40, 376, sh - 50},
      {"never closer than 10 to the left", 20, 300, 10, 111, 40, 10, 252},
      {"left exactly 10 stays 10", 34, 300, 3, 111, 40, 10, 252},
  };
  for (const Case& c : cases) {
    const POINT place = compute_overlay_position(c.x, c.y, c.trigger, c.w, c.h);
    EXPECT_EQ(place.x, c.left) << c.name;
    EXPECT_EQ(place.y, c.top) << c.name;
  }
}

TEST(CaretOrigin, RejectsScreenOriginForTriggersOfTwoOrMoreBytes) {
  // A one-byte trigger is let through even at 0, 0. From two bytes on, a point within 2 px of the
  // origin on both axes is refused, and 3 px on one axis is enough to pass.
  EXPECT_FALSE(is_caret_at_client_origin(1, nullptr, 0, 0));
  EXPECT_TRUE(is_caret_at_client_origin(2, nullptr, 0, 0));
  EXPECT_TRUE(is_caret_at_client_origin(3, nullptr, -2, 2));
  EXPECT_FALSE(is_caret_at_client_origin(3, nullptr, 3, 0));
  EXPECT_FALSE(is_caret_at_client_origin(3, nullptr, 500, 400));
  // A window handle that is not a window: the client rectangle cannot be read.
  EXPECT_FALSE(is_caret_at_client_origin(3, reinterpret_cast<HWND>(0x7FFF0), 500, 400));
}

TEST(CaretCache, KeepsThePointForItsWindow) {
  const HWND window = reinterpret_cast<HWND>(0x4242);
  const POINT point = cache_caret_position(window, 10, 20);
  EXPECT_EQ(point.x, 10);
  EXPECT_EQ(point.y, 20);
  auto cached = cached_caret_position(window, std::chrono::seconds(3));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->y, 20);
  // The entry is still fresh here, so it is the other window handle that makes the lookup fail.
  EXPECT_FALSE(cached_caret_position(reinterpret_cast<HWND>(0x4343), std::chrono::seconds(3)));
  // A null window is not recorded.
  cache_caret_position(nullptr, 1, 1);
  // The null call must not have overwritten the entry of the real window either.
  EXPECT_TRUE(cached_caret_position(window, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace brevora
