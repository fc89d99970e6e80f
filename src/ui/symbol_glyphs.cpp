// Sections: the symbols and their shapes; drawing shapes into the atlas;
// building the atlas.
#include "symbol_glyphs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace brevora {
namespace {

// ---- The symbols and their shapes ----------------------------------------------
// Each symbol is a few filled shapes in a unit square (x right, y down),
// painted in order, later ones over earlier ones.

struct Ink {
  uint8_t r = 255, g = 255, b = 255;
};
constexpr Ink kWhite{255, 255, 255};
constexpr Ink kAmber{0xF5, 0x9E, 0x0B};
constexpr Ink kBrown{0x78, 0x35, 0x0F};
constexpr Ink kSlate{0x64, 0x74, 0x8B};
constexpr Ink kDarkSlate{0x47, 0x55, 0x69};
constexpr Ink kCharcoal{0x1F, 0x29, 0x37};
constexpr Ink kRed{0xDC, 0x26, 0x26};
constexpr Ink kBlue{0x25, 0x63, 0xEB};
constexpr Ink kGreen{0x16, 0xA3, 0x4A};

struct Shape {
  // Disc, Ring: centre a, radius r, ring width w. Arc, Dome: the upper half
  // of a ring or disc. Box: corners a and b, corner radius r. Triangle:
  // corners a, b, c. Line: from a to b, width w, round ends.
  enum class Kind : uint8_t { Disc, Ring, Arc, Dome, Box, Triangle, Line };
  Kind kind;
  ImVec2 a, b, c;
  float r = 0, w = 0;
  Ink ink;
};

Shape disc(ImVec2 centre, float radius, Ink ink) { return {Shape::Kind::Disc, centre, {}, {}, radius, 0, ink}; }
Shape ring(ImVec2 centre, float radius, float width, Ink ink) {
  return {Shape::Kind::Ring, centre, {}, {}, radius, width, ink};
}
Shape arc(ImVec2 centre, float radius, float width, Ink ink) {
  return {Shape::Kind::Arc, centre, {}, {}, radius, width, ink};
}
Shape dome(ImVec2 centre, float radius, Ink ink) { return {Shape::Kind::Dome, centre, {}, {}, radius, 0, ink}; }
Shape box(ImVec2 min, ImVec2 max, float rounding, Ink ink) {
  return {Shape::Kind::Box, min, max, {}, rounding, 0, ink};
}
Shape triangle(ImVec2 a, ImVec2 b, ImVec2 c, Ink ink) { return {Shape::Kind::Triangle, a, b, c, 0, 0, ink}; }
Shape line(ImVec2 from, ImVec2 to, float width, Ink ink) { return {Shape::Kind::Line, from, to, {}, 0, width, ink}; }

constexpr float kStroke = 0.11f;

// Shackle, body, keyhole.
std::vector<Shape> lock_shapes() {
  return {arc({0.5f, 0.42f}, 0.22f, kStroke * 1.2f, kSlate),
          line({0.28f, 0.42f}, {0.28f, 0.5f}, kStroke * 1.2f, kSlate),
          line({0.72f, 0.42f}, {0.72f, 0.5f}, kStroke * 1.2f, kSlate),
          box({0.16f, 0.48f}, {0.84f, 0.94f}, 0.1f, kAmber),
          disc({0.5f, 0.66f}, 0.07f, kBrown),
          box({0.47f, 0.68f}, {0.53f, 0.82f}, 0, kBrown)};
}

std::vector<Shape> warning_shapes() {
  return {triangle({0.5f, 0.06f}, {0.96f, 0.92f}, {0.04f, 0.92f}, kAmber),
          box({0.45f, 0.34f}, {0.55f, 0.66f}, 0, kCharcoal), box({0.45f, 0.73f}, {0.55f, 0.83f}, 0, kCharcoal)};
}

// A red dome on a grey base, with rays above it.
std::vector<Shape> siren_shapes() {
  return {dome({0.5f, 0.62f}, 0.3f, kRed),
          box({0.2f, 0.62f}, {0.8f, 0.72f}, 0, kRed),
          box({0.1f, 0.76f}, {0.9f, 0.92f}, 0.04f, kDarkSlate),
          line({0.5f, 0.02f}, {0.5f, 0.18f}, kStroke, kAmber),
          line({0.1f, 0.2f}, {0.2f, 0.3f}, kStroke, kAmber),
          line({0.9f, 0.2f}, {0.8f, 0.3f}, kStroke, kAmber)};
}

std::vector<Shape> no_entry_shapes() {
  return {disc({0.5f, 0.5f}, 0.45f, kRed), box({0.22f, 0.42f}, {0.78f, 0.58f}, 0, kWhite)};
}

std::vector<Shape> up_arrow_shapes() {
  return {box({0.06f, 0.06f}, {0.94f, 0.94f}, 0.18f, kBlue),
          triangle({0.5f, 0.18f}, {0.8f, 0.52f}, {0.2f, 0.52f}, kWhite), box({0.4f, 0.5f}, {0.6f, 0.82f}, 0, kWhite)};
}

// A popper's cone with confetti flying out of it.
std::vector<Shape> party_shapes() {
  return {triangle({0.06f, 0.94f}, {0.3f, 0.3f}, {0.7f, 0.7f}, kAmber),
          disc({0.62f, 0.18f}, 0.08f, kRed),
          disc({0.86f, 0.4f}, 0.08f, kBlue),
          disc({0.8f, 0.78f}, 0.07f, kGreen),
          line({0.44f, 0.1f}, {0.5f, 0.26f}, kStroke, kGreen),
          line({0.74f, 0.56f}, {0.94f, 0.6f}, kStroke, kRed)};
}

std::vector<Shape> wrench_shapes() {
  return {line({0.2f, 0.8f}, {0.62f, 0.38f}, 0.16f, kSlate), ring({0.68f, 0.32f}, 0.2f, 0.12f, kSlate)};
}

// White, so the text's colour tints it.
std::vector<Shape> bullet_shapes() { return {disc({0.5f, 0.55f}, 0.14f, kWhite)}; }

struct SymbolCode {
  ImWchar code;
  std::vector<Shape> (*shapes)();
  bool tinted;  // drawn in the text's colour rather than its own
};

const SymbolCode kSymbols[] = {
    {0x1F510, lock_shapes, false},     // closed lock with key
    {0x1F512, lock_shapes, false},     // lock
    {0x26A0, warning_shapes, false},   // warning sign
    {0x1F6A8, siren_shapes, false},    // police car light
    {0x26D4, no_entry_shapes, false},  // no entry
    {0x2B06, up_arrow_shapes, false},  // upwards arrow
    {0x1F389, party_shapes, false},    // party popper
    {0x1F527, wrench_shapes, false},   // wrench
    {0x2022, bullet_shapes, true},     // bullet
};

const SymbolCode* find_symbol(ImWchar code) {
  for (const SymbolCode& symbol : kSymbols)
    if (symbol.code == code) return &symbol;
  return nullptr;
}

// Joiners and variation selectors inside emoji sequences draw as nothing
// rather than as the fallback glyph.
constexpr ImWchar kInvisibleCharacters[] = {0x200B, 0x200C, 0x200D, 0xFE0E, 0xFE0F};

// ---- Drawing shapes into the atlas -----------------------------------------------

float cross(ImVec2 o, ImVec2 a, ImVec2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

float distance_to_segment(ImVec2 p, ImVec2 a, ImVec2 b) {
  const ImVec2 ab(b.x - a.x, b.y - a.y);
  const float length = ab.x * ab.x + ab.y * ab.y;
  const float t = length > 0 ? std::clamp(((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) / length, 0.0f, 1.0f) : 0.0f;
  return std::hypot(p.x - (a.x + t * ab.x), p.y - (a.y + t * ab.y));
}

bool inside_box(ImVec2 p, ImVec2 min, ImVec2 max, float rounding) {
  const float cx = std::clamp(p.x, min.x + rounding, max.x - rounding);
  const float cy = std::clamp(p.y, min.y + rounding, max.y - rounding);
  const bool in_bounds = p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y;
  return in_bounds && std::hypot(p.x - cx, p.y - cy) <= rounding;
}

bool covers(const Shape& s, ImVec2 p) {
  const float from_centre = std::hypot(p.x - s.a.x, p.y - s.a.y);
  switch (s.kind) {
    case Shape::Kind::Disc:
      return from_centre <= s.r;
    case Shape::Kind::Ring:
      return std::fabs(from_centre - s.r) <= s.w * 0.5f;
    case Shape::Kind::Arc:
      return p.y <= s.a.y && std::fabs(from_centre - s.r) <= s.w * 0.5f;
    case Shape::Kind::Dome:
      return p.y <= s.a.y && from_centre <= s.r;
    case Shape::Kind::Box:
      return inside_box(p, s.a, s.b, s.r);
    case Shape::Kind::Triangle: {
      const float ab = cross(s.a, s.b, p), bc = cross(s.b, s.c, p), ca = cross(s.c, s.a, p);
      return (ab >= 0 && bc >= 0 && ca >= 0) || (ab <= 0 && bc <= 0 && ca <= 0);
    }
    case Shape::Kind::Line:
      return distance_to_segment(p, s.a, s.b) <= s.w * 0.5f;
  }
  return false;
}

// Four by four samples per pixel smooth the edges.
constexpr int kSamples = 4;

// The straight-alpha colour of pixel (x, y) of a square of `side` pixels.
ImU32 pixel_colour(const std::vector<Shape>& shapes, int x, int y, int side) {
  unsigned r = 0, g = 0, b = 0, covered = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const ImVec2 p((static_cast<float>(x) + (sx + 0.5f) / kSamples) / static_cast<float>(side),
                     (static_cast<float>(y) + (sy + 0.5f) / kSamples) / static_cast<float>(side));
      std::optional<Ink> top;
      for (const Shape& shape : shapes)
        if (covers(shape, p)) top = shape.ink;
      if (!top) continue;
      r += top->r;
      g += top->g;
      b += top->b;
      ++covered;
    }
  }
  if (covered == 0) return 0;
  const unsigned alpha = covered * 255 / (kSamples * kSamples);
  return IM_COL32(r / covered, g / covered, b / covered, alpha);
}

void draw_into(ImFontAtlas& atlas, const ImFontAtlasCustomRect& rect, const SymbolCode& symbol) {
  unsigned char* rgba = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&rgba, &width, &height);
  auto* pixels = reinterpret_cast<ImU32*>(rgba);
  const std::vector<Shape> shapes = symbol.shapes();
  const int side = rect.Width;
  for (int y = 0; y < rect.Height; ++y) {
    for (int x = 0; x < rect.Width; ++x) {
      const size_t at = static_cast<size_t>(rect.Y + y) * static_cast<size_t>(width) + rect.X + x;
      pixels[at] = pixel_colour(shapes, x, y, side);
      // The one-channel copy, for a renderer that reads that one.
      if (atlas.TexPixelsAlpha8) atlas.TexPixelsAlpha8[at] = static_cast<unsigned char>(pixels[at] >> IM_COL32_A_SHIFT);
    }
  }
}

// ---- Building the atlas -----------------------------------------------------------

float font_size_of(const ImFontAtlas& atlas, const ImFont* font) {
  for (const ImFontConfig& config : atlas.ConfigData)
    if (config.DstFont == font && !config.MergeMode) return config.SizePixels;
  return 13;
}

void reserve_symbols(ImFontAtlas& atlas, ImFont* font) {
  const float size = font_size_of(atlas, font);
  const int side = static_cast<int>(symbol_side(size));
  const float advance = symbol_advance(size);
  const ImVec2 offset(std::floor((advance - static_cast<float>(side)) * 0.5f), 0);
  for (const SymbolCode& symbol : kSymbols)
    atlas.AddCustomRectFontGlyph(font, symbol.code, side, side, advance, offset);
}

// A font that has a glyph of its own for a symbol keeps it: the reserved
// one, added after the font's, is dropped.
void drop_reserved_where_the_font_has_its_own(ImFont* font) {
  bool dropped = false;
  for (const SymbolCode& symbol : kSymbols) {
    int first = -1;
    for (int i = 0; i < font->Glyphs.Size; ++i) {
      if (font->Glyphs[i].Codepoint != symbol.code) continue;
      if (first < 0) {
        first = i;
        continue;
      }
      font->Glyphs.erase(font->Glyphs.begin() + i);
      dropped = true;
      break;
    }
  }
  if (dropped) font->BuildLookupTable();
}

ImFontGlyph* glyph_of(ImFont* font, ImWchar code) {
  if (static_cast<int>(code) >= font->IndexLookup.Size || font->IndexLookup[code] == static_cast<ImWchar>(-1))
    return nullptr;
  return &font->Glyphs[font->IndexLookup[code]];
}

void draw_reserved_symbols(ImFontAtlas& atlas) {
  for (const ImFontAtlasCustomRect& rect : atlas.CustomRects) {
    const SymbolCode* symbol = rect.Font ? find_symbol(static_cast<ImWchar>(rect.GlyphID)) : nullptr;
    if (!symbol || !rect.IsPacked()) continue;
    ImFontGlyph* glyph = glyph_of(rect.Font, symbol->code);
    ImVec2 uv_min, uv_max;
    atlas.CalcCustomRectUV(&rect, &uv_min, &uv_max);
    if (!glyph || glyph->U0 != uv_min.x || glyph->V0 != uv_min.y) continue;
    draw_into(atlas, rect, *symbol);
    glyph->Colored = !symbol->tinted;
  }
}

void add_invisible_glyphs(ImFont* font) {
  bool added = false;
  for (ImWchar c : kInvisibleCharacters) {
    if (font->FindGlyphNoFallback(c)) continue;
    font->AddGlyph(nullptr, c, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    added = true;
  }
  if (added) font->BuildLookupTable();
}

}  // namespace

float symbol_advance(float font_size) { return std::round(font_size * 1.1f); }
float symbol_side(float font_size) { return std::round(font_size * 0.95f); }

void build_atlas_with_symbols(ImFontAtlas& atlas) {
  for (ImFont* font : atlas.Fonts) reserve_symbols(atlas, font);
  atlas.Build();
  for (ImFont* font : atlas.Fonts) drop_reserved_where_the_font_has_its_own(font);
  draw_reserved_symbols(atlas);
  for (ImFont* font : atlas.Fonts) add_invisible_glyphs(font);
}

}  // namespace brevora
