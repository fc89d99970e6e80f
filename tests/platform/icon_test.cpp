// Icons from straight RGBA pixels: the colours and the alpha reach the icon
// unchanged, and the mask cuts nothing away.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "win32.h"

namespace brevora {
namespace {

// The 32-bit rows of a bitmap, top to bottom, BGRA.
std::vector<uint8_t> top_down_bgra(HBITMAP bitmap, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (rows != height) pixels.clear();
  return pixels;
}

TEST(IconFromRgba, KeepsEveryPixelAndItsAlpha) {
  // Four pixels, left to right and top to bottom: red, green, blue, half-clear white.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  auto icon = icon_from_rgba(rgba, 2, 2);
  ASSERT_TRUE(icon) << icon.error().full_message();

  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon->get(), &info));
  UniqueGdiObject colour(info.hbmColor);
  UniqueGdiObject mask(info.hbmMask);
  EXPECT_TRUE(info.fIcon);
  ASSERT_TRUE(colour);

  const std::vector<uint8_t> expected = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 128};
  EXPECT_EQ(top_down_bgra(static_cast<HBITMAP>(colour.get()), 2, 2), expected);
  const std::vector<uint8_t> mask_pixels = top_down_bgra(static_cast<HBITMAP>(mask.get()), 2, 2);
  ASSERT_EQ(mask_pixels.size(), 16u);
  for (size_t i = 0; i < mask_pixels.size(); i += 4) EXPECT_EQ(mask_pixels[i], 0) << i / 4;
}

TEST(IconFromRgba, RefusesPixelsThatDoNotMatchTheSize) {
  EXPECT_FALSE(icon_from_rgba(std::vector<uint8_t>(4 * 4 * 4), 2, 2));
  EXPECT_FALSE(icon_from_rgba({}, 0, 0));
}

}  // namespace
}  // namespace brevora
