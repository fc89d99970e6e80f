// The overlay's arithmetic: the size estimated from the preview text, the
// place next to the caret within the screen, and the caret points that are
// too suspicious to use.
#include <gtest/gtest.h>

#include "overlay.h"

namespace brevora {
namespace {

TEST(OverlaySize, FollowsTheTextWidthAndLineEstimate) {
  struct Case {
    std::string text;
    int32_t width, height;
  };
  const Case cases[] = {
      {"Hello", 111, 40},
      {"", 100, 40},
      {std::string(100, 'a'), 500, 42},  // capped width, two estimated lines
      {"🔐 ••••", 76 + 14 + 7 * 5, 42},   // the lock counts double
      {"short\nthe longest line\nmid", 76 + 7 * 16, 42},
      {"abc\r\nxyz", 100, 42},  // CR belongs to the line end; at least 100 wide
      {std::string(400, 'a'), 500, 13 * 7 + 16},
  };
  for (const Case& c : cases) {
    const OverlaySize size = overlay_size_for(c.text);
    EXPECT_EQ(size.width, c.width) << c.text;
    EXPECT_EQ(size.height, c.height) << c.text;
  }
}

TEST(OverlayPosition, SitsAboveTheCaretInsideTheScreen) {
  const int sw = GetSystemMetrics(SM_CXSCREEN);
  const int sh = GetSystemMetrics(SM_CYSCREEN);
  ASSERT_GT(sw, 600);
  ASSERT_GT(sh, 400);
  struct Case {
    const char* name;
    int x, y;
    size_t trigger;
    int w, h;
    LONG left, top;
  };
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
  EXPECT_FALSE(cached_caret_position(reinterpret_cast<HWND>(0x4343), std::chrono::seconds(3)));
  // A null window is not recorded.
  cache_caret_position(nullptr, 1, 1);
  EXPECT_TRUE(cached_caret_position(window, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace brevora
