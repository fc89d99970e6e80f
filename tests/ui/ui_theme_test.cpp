/*
 * Pins the theme's colours, sizes and button styles as plain values, then builds real Dear ImGui
 * font atlases and reads glyphs back from them, and at the end decodes the icon linked into the
 * test program. A font test works in a fixed order: the fixture points WINDIR at a temporary
 * folder, the test installs font files there, and only then applies the theme and asks for its
 * fonts. Glyph advances tell which font supplied a character, by comparison with an atlas holding
 * a single font. The layout tests run one frame without a renderer. WINDIR and the current ImGui
 * context are shared by the whole process.
 */
#include "ui_theme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <imgui_internal.h>
#include <fstream>

#include "app_resources.h"
#include "symbol_glyphs.h"
#include "temp_dir.h"
#include "text.h"
#include "win32.h"

namespace brevora {

// Beside Colour's namespace, where GoogleTest's printer finds it.
void PrintTo(const Colour& c, std::ostream* os) {
  *os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

namespace {

// A free font standing in for the Segoe files, which Wine does not have.
const std::filesystem::path kStandInFont = L"Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf";

TEST(Visuals, ThemedValuesOverrideTheLightTheme) {
  const Visuals v = themed_visuals();
  EXPECT_FALSE(v.dark_mode);
  // Has to stop the test when it fails, since the first row of the table dereferences the
  // override.
  ASSERT_TRUE(v.override_text_colour);
  const struct {
    const char* name;
    Colour actual;
    Colour expected;
  } colours[] = {
      {"text", *v.override_text_colour, rgb(0x0F172A)},
      {"hyperlink", v.hyperlink_colour, rgb(0x2563EB)},
      {"faint", v.faint_bg_colour, rgb(0xF8FAFC)},
      {"window fill", v.window_fill, rgb(0xF8FAFC)},
      {"panel fill", v.panel_fill, rgb(0xF8FAFC)},
      {"window outline", v.window_stroke.colour, rgb(0xE5E7EB)},
      {"window shadow", v.window_shadow.colour, Colour{0, 0, 0, 40}},
      {"noninteractive fill", v.noninteractive.bg_fill, rgb(0xFFFFFF)},
      {"noninteractive outline", v.noninteractive.bg_stroke.colour, rgb(0xE5E7EB)},
      {"idle fill", v.inactive.bg_fill, rgb(0xFFFFFF)},
      {"idle outline", v.inactive.bg_stroke.colour, rgb(0x94A3B8)},
      {"hovered fill", v.hovered.bg_fill, rgba(0x2563EB, 25)},
      {"hovered outline", v.hovered.bg_stroke.colour, rgb(0x2563EB)},
      {"pressed fill", v.active.bg_fill, rgba(0x2563EB, 51)},
      {"pressed outline", v.active.bg_stroke.colour, rgb(0x2563EB)},
      // Kept from the light theme.
      {"idle weak fill", v.inactive.weak_bg_fill, rgb(0xE6E6E6)},
      {"hovered weak fill", v.hovered.weak_bg_fill, rgb(0xDCDCDC)},
      {"pressed weak fill", v.active.weak_bg_fill, rgb(0xA5A5A5)},
      {"noninteractive weak fill", v.noninteractive.weak_bg_fill, rgb(0xF8F8F8)},
      {"open fill", v.open.bg_fill, rgb(0xDCDCDC)},
      {"open outline", v.open.bg_stroke.colour, rgb(0xA0A0A0)},
      {"selection outline", v.selection_stroke.colour, rgb(0x00537D)},
      {"text cursor", v.text_cursor.colour, rgb(0x00537D)},
      {"extreme", v.extreme_bg_colour, rgb(0xFFFFFF)},
      {"code", v.code_bg_colour, rgb(0xE6E6E6)},
      {"warning", v.warn_fg_colour, rgb(0xFF6400)},
      {"error", v.error_fg_colour, rgb(0xFF0000)},
      {"popup shadow", v.popup_shadow.colour, Colour{0, 0, 0, 25}},
  };
  // One loop checks every row, so the name in the message is what identifies a failing one. EXPECT
  // lets the remaining rows run.
  for (const auto& c : colours) EXPECT_EQ(c.actual, c.expected) << c.name;

  const struct {
    const char* name;
    float actual;
    float expected;
  } sizes[] = {
      {"noninteractive radius", v.noninteractive.rounding, 16},
      {"idle radius", v.inactive.rounding, 12},
      {"hovered radius", v.hovered.rounding, 12},
      {"pressed radius", v.active.rounding, 12},
      {"open radius", v.open.rounding, 2},
      {"window radius", v.window_rounding, 6},
      {"menu radius", v.menu_rounding, 6},
      {"outline widths", v.inactive.bg_stroke.width, 1},
      {"hovered growth", v.hovered.expansion, 1},
      {"pressed growth", v.active.expansion, 1},
      {"idle growth", v.inactive.expansion, 0},
      {"cursor width", v.text_cursor.width, 2},
      {"shadow blur", v.window_shadow.blur, 8},
      {"shadow x", v.window_shadow.offset.x, 2},
      {"popup shadow y", v.popup_shadow.offset.y, 10},
      {"resize corner", v.resize_corner_size, 12},
      {"clip margin", v.clip_rect_margin, 3},
      {"disabled", v.disabled_alpha, 0.5f},
      {"weak text", v.weak_text_alpha, 0.6f},
      {"pressed text stroke", v.active.fg_stroke.width, 2},
  };
  for (const auto& s : sizes) EXPECT_FLOAT_EQ(s.actual, s.expected) << s.name;
  // The override wins over any text colour that belongs to a widget state.
  EXPECT_EQ(v.text_colour(), rgb(0x0F172A));
}

// Scaling 0x2563EB by 0.3 in linear light gives about (16.9, 54.4, 137) in sRGB. Divided by the
// alpha, 77/255, that is about (56, 180, 453), and blue stops at 255. Blending the stored colour
// over white gives 255 - (255 - 56) * 77 / 255 = 195 for red.
TEST(Visuals, SelectionIsTheAccentAtThirtyPercentInLinearLight) {
  // On white it blends to (195, 232, 255), as the premultiplied colour would.
  EXPECT_EQ(themed_visuals().selection_bg, (Colour{56, 180, 255, 77}));
  EXPECT_EQ(linear_multiply(rgb(0xFFFFFF), 1.0f), rgb(0xFFFFFF));
  // A factor of 0 must clear the alpha as well, or a dark tint would remain.
  EXPECT_EQ(linear_multiply(rgb(0x2563EB), 0.0f), kTransparent);
}

TEST(Buttons, FunctionsBuildTheTableOfStyles) {
  const struct {
    const char* name;
    ThemedButton button;
    std::string text;
    float text_size;
    Colour text_colour;
    // A value here is the button's own and holds in each state, while nullopt leaves the choice to
    // the Visuals. kTransparent is therefore not the same as nullopt: a hovered toggle stays
    // unfilled, but a hovered cancel button turns 0xDCDCDC.
    std::optional<Colour> fill;
    std::optional<Stroke> outline;
    float rounding;
    ImVec2 min_size;
  } cases[] = {
      {"primary",
       primary_button("Save"),
       "Save",
       16,
       rgb(0xFFFFFF),
       rgb(0x2563EB),
       Stroke{0, kTransparent},
       12,
       {48, 40}},
      {"secondary",
       secondary_button("Export"),
       "Export",
       16,
       rgb(0x2563EB),
       kTransparent,
       Stroke{1, rgb(0x2563EB)},
       12,
       {48, 40}},
      {"danger",
       danger_button("Delete"),
       "Delete",
       16,
       rgb(0xDC2626),
       kTransparent,
       Stroke{1, rgb(0xDC2626)},
       12,
       {48, 40}},
      {"cancel", cancel_button(), "Cancel", 14, rgb(0x475569), std::nullopt, std::nullopt, 12, {0, 0}},
      {"toggle on",
       toggle_button("All", true),
       "All",
       14,
       rgb(0x2563EB),
       kTransparent,
       Stroke{1, rgb(0x2563EB)},
       8,
       {0, 0}},
      {"toggle off",
       toggle_button("All", false),
       "All",
       14,
       rgb(0x475569),
       kTransparent,
       Stroke{1, rgb(0xE5E7EB)},
       8,
       {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.button.text, c.text) << c.name;
    EXPECT_EQ(c.button.text_size, c.text_size) << c.name;
    EXPECT_EQ(c.button.text_colour, c.text_colour) << c.name;
    EXPECT_EQ(c.button.fill, c.fill) << c.name;
    EXPECT_EQ(c.button.outline, c.outline) << c.name;
    EXPECT_EQ(c.button.rounding, c.rounding) << c.name;
    EXPECT_EQ(c.button.min_size.x, c.min_size.x) << c.name;
    EXPECT_EQ(c.button.min_size.y, c.min_size.y) << c.name;
  }
}

TEST(Buttons, OwnColoursHoldInEveryStateWhileCancelFollowsTheState) {
  const Visuals v = themed_visuals();
  const struct {
    bool hovered, pressed;
    // These are the weak fill and the outline of the matching widget state: inactive, hovered,
    // then active. The last row has both flags set and expects 0xA5A5A5, so pressed takes
    // precedence over hovered.
    Colour cancel_fill;
    Stroke cancel_outline;
    float growth;
  } states[] = {
      {false, false, rgb(0xE6E6E6), {1, rgb(0x94A3B8)}, 0},
      {true, false, rgb(0xDCDCDC), {1, rgb(0x2563EB)}, 1},
      {true, true, rgb(0xA5A5A5), {1, rgb(0x2563EB)}, 1},
  };
  for (const auto& s : states) {
    ButtonLook primary = button_look(primary_button("OK"), v, s.hovered, s.pressed);
    EXPECT_EQ(primary.fill, rgb(0x2563EB));
    // The button's own zero-width stroke must replace the state's stroke, which is 1 wide.
    EXPECT_EQ(primary.outline.width, 0);
    EXPECT_EQ(primary.text, rgb(0xFFFFFF));
    // Growth comes from the state even for a button that brings its own colours.
    EXPECT_EQ(primary.expansion, s.growth);

    ButtonLook cancel = button_look(cancel_button(), v, s.hovered, s.pressed);
    EXPECT_EQ(cancel.fill, s.cancel_fill);
    EXPECT_EQ(cancel.outline, s.cancel_outline);
    EXPECT_EQ(cancel.text, rgb(0x475569));
    EXPECT_EQ(cancel.expansion, s.growth);

    // Only the selection changes a toggle's outline and text; hovering and pressing leave its
    // colours alone.
    for (bool selected : {true, false}) {
      ButtonLook toggle = button_look(toggle_button("x", selected), v, s.hovered, s.pressed);
      EXPECT_EQ(toggle.fill, kTransparent);
      EXPECT_EQ(toggle.outline.colour, selected ? rgb(0x2563EB) : rgb(0xE5E7EB));
      EXPECT_EQ(toggle.text, selected ? rgb(0x2563EB) : rgb(0x475569));
    }
  }
}

// A GUI context of its own with a Windows folder whose Fonts hold `files`
// (each a copy of the stand-in font).
class ThemeFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before set_env below replaces it, so that TearDown has the real value to put back.
    saved_windir_ = get_env("WINDIR");
    std::filesystem::create_directories(dir_.path() / L"Fonts");
    set_env("WINDIR", to_utf8(dir_.path().wstring()));
    // A fresh context starts with an empty atlas, so no font of an earlier test can answer for
    // this one.
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
  }
  void TearDown() override {
    // This also frees the context's atlas and its fonts, so an ImFont pointer must not be kept
    // past the test body.
    ImGui::DestroyContext(context_);
    if (saved_windir_) set_env("WINDIR", *saved_windir_);
  }
  // Only the file name differs between installed fonts; the bytes are the same. copy_file throws
  // when the target exists, so a name can be installed once per test.
  void install(const std::wstring& name) { std::filesystem::copy_file(kStandInFont, dir_.path() / L"Fonts" / name); }
  static float advance(ImFont* font, ImWchar c) {
    // The lookup without fallback is needed because the ordinary one would return the fallback
    // glyph for a missing character. The -1 keeps "missing" apart from a glyph that exists with no
    // width.
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
    return glyph ? glyph->AdvanceX : -1;
  }
  // The advance of `c` in the toolkit's built-in font at `size`.
  static float builtin_advance(ImWchar c, float size) {
    ImFontAtlas atlas;
    ImFontConfig config;
    config.SizePixels = size;
    // ImGui applies these settings itself only when AddFontDefault gets no config. Since one is
    // passed here for the size, they are repeated; snapping rounds advances to whole pixels, so
    // without it the widths could differ from the theme's.
    config.OversampleH = config.OversampleV = 1;
    config.PixelSnapH = true;
    ImFont* font = atlas.AddFontDefault(&config);
    atlas.Build();
    return advance(font, c);
  }
  static float stand_in_advance(ImWchar c, float size) {
    std::ifstream file(kStandInFont, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ImFontAtlas atlas;
    ImFontConfig config;
    // The bytes belong to `data`, so the atlas must not free them. `data` is declared before the
    // atlas and so outlives it.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    // An inclusive first-last pair, ended by 0. The atlas keeps the pointer until it is built, so
    // the array must still exist then. The range covers both characters the tests ask for, 'A' and
    // U+0416.
    static const ImWchar latin_and_cyrillic[] = {0x0020, 0x052F, 0};
    ImFont* font =
        atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), size, &config, latin_and_cyrillic);
    atlas.Build();
    return advance(font, c);
  }

  TempDir dir_;
  // Empty when WINDIR was not set at all.
  std::optional<std::string> saved_windir_;
  ImGuiContext* context_ = nullptr;
};

TEST_F(ThemeFonts, WithoutSystemFontsTheBuiltInFontServesAlone) {
  apply_theme();
  EXPECT_EQ(theme_font_keys(), std::vector<std::string>{"default"});
  ImFont* body = theme_font(kTextStyles.body);
  EXPECT_EQ(body->FontSize, 14);
  EXPECT_EQ(advance(body, 'A'), builtin_advance('A', 14));
  EXPECT_EQ(advance(body, 0x0416), -1);  // no Cyrillic anywhere
  // Missing glyphs become the fallback glyph, never a crash.
  const char* title = "\xE2\x9A\xA0\xEF\xB8\x8F Conflict \xF0\x9F\x98\x80";
  EXPECT_GT(body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, title).x, 0);
}

TEST_F(ThemeFonts, SegoeUiAloneOnlyFillsWhatTheBuiltInFontLacks) {
  install(L"segoeui.ttf");
  apply_theme();
  EXPECT_EQ(theme_font_keys(), (std::vector<std::string>{"default", "segoe_ui"}));
  ImFont* body = theme_font(kTextStyles.body);
  EXPECT_EQ(advance(body, 'A'), builtin_advance('A', 14));
  EXPECT_EQ(advance(body, 0x0416), stand_in_advance(0x0416, 14));
}

TEST_F(ThemeFonts, SegoeUiVariableComesFirst) {
  install(L"SegUIVar.ttf");
  install(L"segoeui.ttf");
  apply_theme();
  // Both installed files are copies of one font, so widths cannot tell them apart; the order of
  // the keys is what proves which comes first.
  EXPECT_EQ(theme_font_keys(), (std::vector<std::string>{"segoe_ui_variable", "default", "segoe_ui"}));
  for (float size : kThemeFontSizes) {
    ImFont* font = theme_font(size);
    EXPECT_EQ(font->FontSize, size);
    EXPECT_EQ(advance(font, 'A'), stand_in_advance('A', size)) << size;
  }
  // Text drawn without choosing a font must come out in the body style.
  EXPECT_EQ(ImGui::GetIO().FontDefault, theme_font(kTextStyles.body));
  EXPECT_EQ(theme_font(kTextStyles.heading)->FontSize, 18);
  EXPECT_EQ(theme_font(kTextStyles.small)->FontSize, 12);
}

TEST_F(ThemeFonts, JoinersOfEmojiSequencesTakeNoRoom) {
  install(L"SegUIVar.ttf");
  apply_theme();
  ImFont* body = theme_font(kTextStyles.body);
  // Exactly 0, not -1: the glyph has to exist. Were it missing, the fallback glyph would be drawn
  // and take up room.
  EXPECT_EQ(advance(body, 0xFE0F), 0);
  EXPECT_EQ(advance(body, 0x200D), 0);
}

// The windows' symbols as UTF-8: a lock, a warning sign, a party popper.
constexpr char kLock[] = "\xF0\x9F\x94\x92";
constexpr char kWarning[] = "\xE2\x9A\xA0";
constexpr char kParty[] = "\xF0\x9F\x8E\x89";

// The atlas pixel of `font`'s glyph for `c` at (x, y) inside the glyph.
ImU32 glyph_pixel(ImFont* font, ImWchar c, int x, int y) {
  // The font must have a glyph for `c`, as the result is used directly.
  const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // The buffer belongs to the atlas and is not freed here. Its size is needed to turn the glyph's
  // texture coordinates, which run from 0 to 1, into pixels.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  // Adding a half rounds to the nearest pixel; plain truncation could turn 36.99 into 36 and read
  // the neighbouring column.
  const int left = static_cast<int>(glyph->U0 * static_cast<float>(width) + 0.5f);
  const int top = static_cast<int>(glyph->V0 * static_cast<float>(height) + 0.5f);
  return reinterpret_cast<const ImU32*>(pixels)[(top + y) * width + left + x];
}

TEST_F(ThemeFonts, SymbolsTheFontsLackAreGlyphsDrawnInTheAtlas) {
  apply_theme();
  for (float size : kThemeFontSizes) {
    ImFont* font = theme_font(size);
    const ImFontGlyph* lock = font->FindGlyphNoFallback(0x1F512);
    ASSERT_NE(lock, nullptr) << size;
    EXPECT_EQ(lock->AdvanceX, symbol_advance(size)) << size;
    EXPECT_EQ(lock->X1 - lock->X0, symbol_side(size)) << size;
    // A coloured glyph is drawn with its own pixels' colours instead of being tinted with the text
    // colour.
    EXPECT_TRUE(lock->Colored) << size;
    // The lock's body, below its middle, is amber.
    const int side = static_cast<int>(symbol_side(size));
    EXPECT_EQ(glyph_pixel(font, 0x1F512, side / 4, side * 3 / 4), IM_COL32(0xF5, 0x9E, 0x0B, 255)) << size;
    // A text measures a symbol as it draws it.
    EXPECT_EQ(font->CalcTextSizeA(size, FLT_MAX, 0, kLock).x, symbol_advance(size)) << size;
  }
  // The bullet takes the text's colour.
  const ImFontGlyph* bullet = theme_font(kTextStyles.body)->FindGlyphNoFallback(0x2022);
  ASSERT_NE(bullet, nullptr);
  EXPECT_FALSE(bullet->Colored);
}

TEST_F(ThemeFonts, AFontKeepsItsOwnGlyphOfASymbol) {
  install(L"SegUIVar.ttf");
  apply_theme();
  ImFont* body = theme_font(kTextStyles.body);
  // The stand-in font has a warning sign of its own, but no lock.
  const ImFontGlyph* warning = body->FindGlyphNoFallback(0x26A0);
  ASSERT_NE(warning, nullptr);
  // Being uncoloured is not proof enough that the glyph is the font's own, as the drawn bullet is
  // uncoloured too. The differing advance settles it.
  EXPECT_FALSE(warning->Colored);
  EXPECT_NE(warning->AdvanceX, symbol_advance(kTextStyles.body));
  ASSERT_NE(body->FindGlyphNoFallback(0x1F512), nullptr);
  EXPECT_TRUE(body->FindGlyphNoFallback(0x1F512)->Colored);
}

TEST_F(ThemeFonts, OtherCharactersTheFontsLackShowTheFallbackGlyph) {
  apply_theme();
  ImFont* body = theme_font(kTextStyles.body);
  // Guards the premise: if a font had this character, the sum below would say nothing about the
  // fallback.
  ASSERT_EQ(body->FindGlyphNoFallback(0x4E2D), nullptr);
  const float fallback = body->FallbackAdvanceX;
  // With a fallback of zero width, the comparison below would also pass if the character were
  // simply dropped.
  EXPECT_GT(fallback, 0);
  // A CJK character (U+4E2D) takes the room of the fallback glyph.
  EXPECT_EQ(body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, "a\xE4\xB8\xAD").x,
            body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, "a").x + fallback);
}

TEST_F(ThemeFonts, WindowsWithoutTheThemeDrawTheSymbolsInTheToolkitsFont) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // Added before the build, because the symbols go into the fonts the atlas already holds. Without
  // a config its size is 13, the size expected below.
  ImFont* font = atlas.AddFontDefault();
  build_atlas_with_symbols(atlas);
  ASSERT_NE(font->FindGlyphNoFallback(0x1F510), nullptr);
  EXPECT_EQ(font->FindGlyphNoFallback(0x1F510)->AdvanceX, symbol_advance(13));
  EXPECT_EQ(font->FindGlyphNoFallback(0xFE0F)->AdvanceX, 0);
}

// One frame of a window `width` points wide, in the theme, running `draw`;
// the right edge of what it laid out and that of the window's content.
std::pair<float, float> laid_out_right_edge(float width, const std::function<void()>& draw) {
  // Needs a current context whose fonts are already built.
  ImGuiIO& io = ImGui::GetIO();
  // No settings file is read or written, so no saved window position can interfere.
  io.IniFilename = nullptr;
  // No platform backend runs here to supply the display size and frame time that NewFrame works
  // from.
  io.DisplaySize = ImVec2(800, 600);
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, 400));
  // Without decoration there is no scrollbar to narrow the content.
  ImGui::Begin("wrap", nullptr, ImGuiWindowFlags_NoDecoration);
  draw();
  // The content edge is relative to the window, while CursorMaxPos is in screen coordinates, so
  // the window's position is added before the two are compared.
  const float content = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The furthest point any item reached. It has to be read before End, while this is still the
  // current window.
  const float laid_out = ImGui::GetCurrentWindow()->DC.CursorMaxPos.x;
  ImGui::End();
  ImGui::EndFrame();
  return {laid_out, content};
}

TEST_F(ThemeFonts, WrappedLinesOfSymbolsStayInsideTheWindow) {
  for (bool stand_in : {false, true}) {
    // The second round applies the theme again in the same context, so it also needs the new font
    // to be picked up by a repeated call.
    if (stand_in) install(L"SegUIVar.ttf");
    apply_theme();
    std::string line;
    // Gives groups that alternate between a lock and a party popper, each followed by a warning
    // sign, "ab" and a space to break at. The text drawn below ends in a long word without a
    // space, with a symbol as its last character.
    for (int i = 0; i < 12; ++i) line += std::string(i % 2 ? kParty : kLock) + kWarning + "ab ";
    const auto [laid_out, content] =
        laid_out_right_edge(160, [&] { text(line + std::string(16, 'x') + kLock, kTextStyles.body); });
    EXPECT_LE(laid_out, content) << (stand_in ? "stand-in font" : "toolkit's font");
  }
}

TEST_F(ThemeFonts, TextWrapsAtTheInnerEdgeOfABox) {
  install(L"SegUIVar.ttf");
  apply_theme();
  float edge = 0;
  const auto [laid_out, content] = laid_out_right_edge(300, [&] {
    // Window-relative, as PushTextWrapPos expects. It can be compared with the laid-out edge on
    // screen because the window sits at (0, 0).
    edge = ImGui::GetCursorPosX() + 150;
    ImGui::PushTextWrapPos(edge);
    text("Download failed: Download incomplete: received 2932822 bytes, expected 2932832 bytes", kTextStyles.body);
    ImGui::PopTextWrapPos();
  });
  EXPECT_LE(laid_out, edge);
  // Shows that the box is narrower than the window; otherwise ordinary wrapping at the window's
  // edge would satisfy the check above.
  EXPECT_LT(edge, content);
}

TEST_F(ThemeFonts, OnlyTheTwoFamiliesAreLoaded) {
  install(L"SegUIVar.ttf");
  install(L"segoeui.ttf");
  install(L"arial.ttf");
  auto variable = load_system_font("Segoe UI Variable");
  ASSERT_TRUE(variable);
  // Equal sizes show that the file was read to its end.
  EXPECT_EQ(variable->size(), std::filesystem::file_size(kStandInFont));
  EXPECT_TRUE(load_system_font("Segoe UI"));
  // The file is installed, so the refusal comes from the family name and not from a missing file.
  // The next line shows that names are matched by case.
  EXPECT_FALSE(load_system_font("Arial"));
  EXPECT_FALSE(load_system_font("segoe ui"));
}

TEST_F(ThemeFonts, FontsFolderFollowsWindirOrDefaultsToCWindows) {
  EXPECT_EQ(system_fonts_folder(), dir_.path() / L"Fonts");
  // A null value removes the variable; TearDown puts the saved one back.
  SetEnvironmentVariableW(L"WINDIR", nullptr);
  EXPECT_EQ(system_fonts_folder(), std::filesystem::path(L"C:\\Windows\\Fonts"));
}

TEST(WindowIcon, IsTheLargestImageOfTheBuiltInIcon) {
  auto icon = load_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  // Four bytes per pixel, 262144 in all. The lookups below index into this buffer, so a wrong size
  // must end the test.
  ASSERT_EQ(icon->pixels.size(), 256u * 256u * 4u);
  // Rows run from the top, with red, green, blue and alpha in that order. Pixel (128, 20) starts
  // at byte (20 * 256 + 128) * 4 = 20992.
  auto pixel = [&](int x, int y) { return &icon->pixels[(static_cast<size_t>(y) * 256 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);       // transparent corner
  EXPECT_EQ(pixel(128, 20)[3], 255);  // opaque, blue body
  EXPECT_GT(pixel(128, 20)[2], pixel(128, 20)[0]);
}

TEST(WindowIcon, TheIconGroupHoldsThirteenImages) {
  // Null means the running executable, so the icon must be linked into the test program itself.
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(BREVORA_APP_ICON), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, group)));
  uint16_t count = 0;
  // An icon group starts with three 16-bit words: reserved, type and number of images. The count
  // is therefore at byte 4.
  std::memcpy(&count, data + 4, 2);
  EXPECT_EQ(count, 13);
}

TEST(WindowIcon, UndecodableDataIsAnError) {
  EXPECT_FALSE(decode_image({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
  // An id without an icon has to come back as an error, just like bytes that are not an image.
  EXPECT_FALSE(load_icon_resource(GetModuleHandleW(nullptr), 4242));
}

}  // namespace
}  // namespace brevora
