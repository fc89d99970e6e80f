// ImVec2 arithmetic from the toolkit's internal header.
#define IMGUI_DEFINE_MATH_OPERATORS
#include "ui_theme.h"

#include <imgui_internal.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>

#include "app_resources.h"
#include "console.h"
#include "symbol_glyphs.h"
#include "text.h"
#include "win32.h"

namespace brevora {
namespace {

// Undoes the sRGB curve: dark values lie on a straight segment, the rest on a power curve. Byte 10
// (0.0392) takes the first branch and gives about 0.0030; byte 11 (0.0431) already takes the
// second.
float linear_from_srgb(uint8_t value) {
  float c = value / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The clamp comes first, so the result also stays within 0 to 1 and pow never sees a negative
// base.
float srgb_from_linear(float linear) {
  linear = std::clamp(linear, 0.0f, 1.0f);
  return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

// Clamping before the cast keeps out-of-range input from wrapping round, and lround goes to the
// nearest step: 0.5 becomes 127.5 and then 128.
uint8_t to_byte(float unit) { return static_cast<uint8_t>(std::lround(std::clamp(unit, 0.0f, 1.0f) * 255.0f)); }

Colour gray(uint8_t level) { return {level, level, level, 255}; }

// The one fill goes into both fill members. themed_visuals later replaces only bg_fill, so
// weak_bg_fill keeps what is given here.
WidgetVisuals widget(Colour fill, Stroke outline, float rounding, Stroke foreground, float expansion) {
  return {fill, fill, outline, rounding, foreground, expansion};
}

// Per GUI context: the visuals last installed and the theme's fonts. Kept in
// the context's user data and freed when the context shuts down.
struct ThemeState {
  // Starts with a usable look, because apply_theme may create the state before set_visuals has
  // run.
  Visuals visuals = light_visuals();
  // Keyed by font size. The fonts belong to the atlas, so these pointers die with atlas.Clear()
  // and the map has to be emptied along with it.
  std::map<float, ImFont*> fonts;
  // In the order apply_theme merges the fonts, so an earlier key wins a glyph that several fonts
  // have.
  std::vector<std::string> font_keys;
};

// Runs as the context's shutdown hook. Clearing the pointer makes find_theme_state report no state
// afterwards instead of a freed one.
void free_theme_state(ImGuiContext* context, ImGuiContextHook*) {
  ImGuiIO& io = context->IO;
  delete static_cast<ThemeState*>(io.UserData);
  io.UserData = nullptr;
}

// Never creates anything: null means no context or no state yet. The cast relies on UserData
// holding only a ThemeState, so other code must not store its own pointer there.
ThemeState* find_theme_state() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  return context ? static_cast<ThemeState*>(context->IO.UserData) : nullptr;
}

// Creates the state on first use, which needs a current context. Since that happens once per
// context, the shutdown hook is registered once too.
ThemeState& theme_state() {
  if (ThemeState* state = find_theme_state()) return *state;
  ImGuiContext* context = ImGui::GetCurrentContext();
  IM_ASSERT(context != nullptr);
  auto* state = new ThemeState();
  context->IO.UserData = state;
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = &free_theme_state;
  // AddContextHook stores a copy, so the local hook may go out of scope.
  ImGui::AddContextHook(context, &hook);
  return *state;
}

// Missing, unreadable and empty files all give nullopt, so a caller that gets a value can count on
// at least one byte.
std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

// Letters and signs of the languages people type triggers in, plus the
// common symbol blocks; the atlas bakes only the glyphs a font has.
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F,  // Latin
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic
    0x2000, 0x206F,  // punctuation
    0x20A0, 0x20CF,  // currency
    0x2100, 0x214F,  // letter-like symbols
    0x2190, 0x23FF,  // arrows, mathematical and technical symbols
    0x2460, 0x24FF,  // enclosed alphanumerics
    0x2500, 0x27BF,  // boxes, shapes, miscellaneous symbols, dingbats
    0x2B00, 0x2BFF,  // more arrows and shapes
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
// What a symbol font adds: the same symbol blocks and the emoji planes.
constexpr ImWchar kSymbolRanges[] = {
    0x2190, 0x23FF, 0x2460, 0x24FF, 0x2500, 0x27BF, 0x2B00, 0x2BFF, 0x1F000, 0x1FAFF, 0,
};

// family is the exact name load_system_font compares with; file is looked up in the system fonts
// folder.
struct FontFile {
  const char* key;
  const char* family;
  const wchar_t* file;
};
constexpr FontFile kSystemFonts[] = {
    {"segoe_ui_variable", "Segoe UI Variable", L"SegUIVar.ttf"},
    {"segoe_ui", "Segoe UI", L"segoeui.ttf"},
};
// Emoji in titles and signs that the text fonts lack; used where present.
constexpr const wchar_t* kSymbolFontFiles[] = {L"seguisym.ttf", L"seguiemj.ttf"};

// With merge set, the glyphs go into the font added last, so a size must begin with one unmerged
// font. The atlas keeps the pointer to ranges until it is built, which is why the range tables are
// static.
void add_font(ImFontAtlas& atlas, const std::vector<uint8_t>& data, float size, bool merge, const ImWchar* ranges) {
  ImFontConfig config;
  config.MergeMode = merge;
  config.FontNo = 0;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.FontDataOwnedByAtlas = true;
  // The atlas frees this block itself, so it must come from the toolkit's allocator and be a fresh
  // copy per call: apply_theme reuses the same file bytes for each size.
  void* copy = IM_ALLOC(data.size());
  std::memcpy(copy, data.data(), data.size());
  atlas.AddFontFromMemoryTTF(copy, static_cast<int>(data.size()), size, &config, ranges);
}

// AddFontDefault applies its own oversampling and pixel snapping only when it gets no config, so
// they are set here to keep the bitmap-style font sharp.
void add_builtin_font(ImFontAtlas& atlas, float size, bool merge) {
  ImFontConfig config;
  config.SizePixels = size;
  config.MergeMode = merge;
  config.OversampleH = config.OversampleV = 1;
  config.PixelSnapH = true;
  atlas.AddFontDefault(&config);
}

// Picks the loaded size nearest to the one asked for. The map runs upwards and the comparison is
// strict, so a tie goes to the smaller: with 14 and 16 loaded, 15 gives 14. Before apply_theme it
// falls back to the toolkit's current font.
ImFont* fitting_font(float size) {
  ThemeState* state = find_theme_state();
  if (!state || state->fonts.empty()) return ImGui::GetFont();
  auto best = state->fonts.begin();
  for (auto it = state->fonts.begin(); it != state->fonts.end(); ++it)
    if (std::fabs(it->first - size) < std::fabs(best->first - size)) best = it;
  return best->second;
}

// Measures without wrapping, at the size draw_text uses, so layout and drawing agree. The text is
// passed as a range and needs no terminator.
ImVec2 text_size(ImFont* font, std::string_view text) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* draw, ImFont* font, ImVec2 at, ImU32 ink, std::string_view text) {
  draw->AddText(font, font->FontSize, at, ink, text.data(), text.data() + text.size());
}

// Lines of `text` no wider than `width` (as a label wraps), broken at
// spaces where possible; line breaks in the text are kept.
std::vector<std::string_view> wrap_text(ImFont* font, std::string_view text, float width) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  // Outer loop: one pass per line of the source text. Inner loop: one pass per wrapped piece of
  // that line.
  while (true) {
    const char* line_end = std::find(cursor, end, '\n');
    // A do loop, so an empty line still yields an empty view: "a\n\nb" gives "a", "" and "b", and
    // empty text gives one empty line.
    do {
      // Scale 1 measures at the font's own size, as text_size does. A width of zero or less turns
      // wrapping off.
      const char* stop = width > 0 ? font->CalcWordWrapPositionA(1.0f, cursor, line_end, width) : line_end;
      // Without this step a width narrower than the first character would leave the cursor where
      // it is and loop forever.
      if (stop <= cursor && cursor < line_end) {
        // Not even one character fits: take one whole UTF-8 character.
        unsigned int ignored = 0;
        stop = cursor + std::max(1, ImTextCharFromUtf8(&ignored, cursor, line_end));
      }
      // Trims only what is shown; the cursor moves on from stop, so no text is lost. With room for
      // just "one", the text "one two" gives "one", and the next piece starts at the "t".
      const char* shown = stop;
      while (shown > cursor && (shown[-1] == ' ' || shown[-1] == '\r')) --shown;
      lines.emplace_back(cursor, static_cast<size_t>(shown - cursor));
      cursor = stop;
      while (cursor < line_end && *cursor == ' ') ++cursor;
    } while (cursor < line_end);
    // Checked after the line is stored, so text that ends in a line break gets a final empty line.
    if (line_end == end) break;
    cursor = line_end + 1;
  }
  return lines;
}

#pragma pack(push, 2)
// Heads both the icon group resource and an ICO file: 6 bytes, followed directly by the entries.
struct GroupIconHeader {
  uint16_t reserved;
  uint16_t type;
  uint16_t count;
};
// Packed to 14 bytes. With default alignment it would be padded to 16, and the entries after the
// first would be read from the wrong place.
struct GroupIconEntry {
  uint8_t width;
  uint8_t height;
  uint8_t colours;
  uint8_t reserved;
  uint16_t planes;
  uint16_t bit_count;
  uint32_t bytes;
  // Names the RT_ICON resource that holds this image's data.
  uint16_t id;
};
// The same fields as GroupIconEntry, but ending in a 4-byte file offset instead of a resource id,
// which makes 16 bytes.
struct IconFileEntry {
  uint8_t width;
  uint8_t height;
  uint8_t colours;
  uint8_t reserved;
  uint16_t planes;
  uint16_t bit_count;
  uint32_t bytes;
  // Counted from the start of the file; with a single entry the image begins at 6 + 16 = 22.
  uint32_t offset;
};
#pragma pack(pop)

// A single byte cannot hold 256, so the icon format stores it as 0.
int icon_dimension(uint8_t stored) { return stored == 0 ? 256 : stored; }

// The span points straight into the loaded module: nothing is copied or needs freeing, and it
// stays valid only while the module is loaded.
Result<std::span<const uint8_t>> resource_bytes(HMODULE module, const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return last_error("Failed to find the icon resource");
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return last_error("Failed to load the icon resource");
  return std::span<const uint8_t>(static_cast<const uint8_t*>(data), SizeofResource(module, found));
}

}  // namespace

Colour linear_multiply(Colour colour, float factor) {
  // Premultiplied in linear light, scaled, then back to sRGB bytes: what the
  // blend with a premultiplied colour would do.
  float alpha = colour.a / 255.0f;
  float scaled_alpha = alpha * factor;
  // Also keeps a zero alpha out of the division below.
  if (scaled_alpha <= 0.0f) return kTransparent;
  // For the accent 0x2563EB at 0.3, alpha rounds to 77. Red 37 is scaled to about 0.066 and
  // divided by 77/255 to give 56, green becomes 180, and blue comes to about 1.78 and is cut to
  // 255.
  auto channel = [&](uint8_t value) {
    float premultiplied = srgb_from_linear(linear_from_srgb(value) * alpha * factor);
    // Straight alpha that blends to the same result on white and light
    // backgrounds (a channel brighter than 1 is cut).
    return to_byte(premultiplied / (std::round(scaled_alpha * 255.0f) / 255.0f));
  };
  return {channel(colour.r), channel(colour.g), channel(colour.b), to_byte(scaled_alpha)};
}

ImVec4 to_vec4(Colour colour) {
  return ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, colour.a / 255.0f);
}

// GetColorU32 also multiplies in the style's current alpha, so hand-drawn items fade with disabled
// ones. Convert while drawing, with a context current, rather than storing the result.
ImU32 to_u32(Colour colour) { return ImGui::GetColorU32(to_vec4(colour)); }

// The base palette: themed_visuals starts from it, and current_visuals falls back to it.
Visuals light_visuals() {
  Visuals v;
  v.dark_mode = false;
  v.hyperlink_colour = {0, 155, 255, 255};
  v.faint_bg_colour = gray(248);
  v.extreme_bg_colour = gray(255);
  v.code_bg_colour = gray(230);
  v.warn_fg_colour = rgb(0xFF6400);
  v.error_fg_colour = rgb(0xFF0000);
  v.window_fill = gray(248);
  v.panel_fill = gray(248);
  v.window_stroke = {1, gray(190)};
  v.window_shadow = {{10, 20}, 15, 0, {0, 0, 0, 25}};
  v.popup_shadow = {{6, 10}, 8, 0, {0, 0, 0, 25}};
  v.window_rounding = 6;
  v.menu_rounding = 6;
  v.selection_bg = {144, 209, 255, 255};
  v.selection_stroke = {1, rgb(0x00537D)};
  // Arguments in order: fill, outline, corner rounding, foreground stroke, expansion.
  v.noninteractive = widget(gray(248), {1, gray(190)}, 2, {1, gray(80)}, 0);
  v.inactive = widget(gray(230), {0, kTransparent}, 2, {1, gray(60)}, 0);
  // Expansion 1 makes add_button draw the hovered or pressed shape one unit larger on each side.
  v.hovered = widget(gray(220), {1, gray(105)}, 3, {1.5f, gray(0)}, 1);
  v.active = widget(gray(165), {1, gray(0)}, 2, {2, gray(0)}, 1);
  v.open = widget(gray(220), {1, gray(160)}, 2, {1, gray(0)}, 0);
  v.text_cursor = {2, rgb(0x00537D)};
  return v;
}

Visuals themed_visuals() {
  // Whatever is not assigned below keeps its light value, such as the text cursor and the field
  // background.
  Visuals v = light_visuals();
  constexpr Colour accent = rgb(0x2563EB);
  v.override_text_colour = rgb(0x0F172A);
  v.hyperlink_colour = accent;
  v.faint_bg_colour = rgb(0xF8FAFC);
  v.window_fill = rgb(0xF8FAFC);
  v.panel_fill = rgb(0xF8FAFC);
  v.window_stroke = {1, rgb(0xE5E7EB)};
  v.window_shadow = {{2, 2}, 8, 0, {0, 0, 0, 40}};
  v.selection_bg = linear_multiply(accent, 0.3f);
  // Leaves weak_bg_fill, the foreground stroke and the expansion alone. Buttons without a fill of
  // their own therefore keep the light grays, such as 230 at rest and 220 when hovered.
  auto restyle = [](WidgetVisuals& w, Colour fill, Stroke outline, float rounding) {
    w.bg_fill = fill;
    w.bg_stroke = outline;
    w.rounding = rounding;
  };
  restyle(v.noninteractive, rgb(0xFFFFFF), {1, rgb(0xE5E7EB)}, 16);
  restyle(v.inactive, rgb(0xFFFFFF), {1, rgb(0x94A3B8)}, 12);
  // The accent at about 10% opacity when hovered and 20% when pressed, so the background shows
  // through.
  restyle(v.hovered, rgba(0x2563EB, 25), {1, accent}, 12);
  restyle(v.active, rgba(0x2563EB, 51), {1, accent}, 12);
  return v;
}

// Keeps a copy for the hand-drawn widgets and maps the same values onto the toolkit's style for
// its own, so both look alike. It leaves fonts and item spacing to apply_theme, and the two can
// run in either order.
void set_visuals(const Visuals& v) {
  theme_state().visuals = v;
  ImGuiStyle& style = ImGui::GetStyle();
  ImVec4* c = style.Colors;
  Colour text = v.text_colour();
  c[ImGuiCol_Text] = to_vec4(text);
  // The dimmed text is the normal colour with its alpha scaled down.
  Colour weak = text;
  weak.a = to_byte(text.a / 255.0f * v.weak_text_alpha);
  c[ImGuiCol_TextDisabled] = to_vec4(weak);
  c[ImGuiCol_WindowBg] = to_vec4(v.window_fill);
  // Child areas show the window behind them.
  c[ImGuiCol_ChildBg] = to_vec4(kTransparent);
  c[ImGuiCol_PopupBg] = to_vec4(v.window_fill);
  // The toolkit has one outline colour for frames and windows; frames (text
  // fields, check boxes) are where it shows, so they decide.
  c[ImGuiCol_Border] =
      to_vec4(v.inactive.bg_stroke.width > 0 ? v.inactive.bg_stroke.colour : v.noninteractive.bg_stroke.colour);
  c[ImGuiCol_BorderShadow] = to_vec4(kTransparent);
  // Fields at rest use the extreme background, not the inactive fill, which buttons take.
  c[ImGuiCol_FrameBg] = to_vec4(v.extreme_bg_colour);
  c[ImGuiCol_FrameBgHovered] = to_vec4(v.hovered.bg_fill);
  c[ImGuiCol_FrameBgActive] = to_vec4(v.active.bg_fill);
  c[ImGuiCol_Button] = to_vec4(v.inactive.weak_bg_fill);
  c[ImGuiCol_ButtonHovered] = to_vec4(v.hovered.weak_bg_fill);
  c[ImGuiCol_ButtonActive] = to_vec4(v.active.weak_bg_fill);
  c[ImGuiCol_Header] = to_vec4(v.selection_bg);
  c[ImGuiCol_HeaderHovered] = to_vec4(v.hovered.bg_fill);
  c[ImGuiCol_HeaderActive] = to_vec4(v.active.bg_fill);
  c[ImGuiCol_CheckMark] = to_vec4(v.inactive.fg_stroke.colour);
  c[ImGuiCol_SliderGrab] = to_vec4(v.inactive.fg_stroke.colour);
  c[ImGuiCol_SliderGrabActive] = to_vec4(v.active.fg_stroke.colour);
  c[ImGuiCol_Separator] = to_vec4(v.noninteractive.bg_stroke.colour);
  c[ImGuiCol_SeparatorHovered] = to_vec4(v.hovered.bg_stroke.colour);
  c[ImGuiCol_SeparatorActive] = to_vec4(v.active.bg_stroke.colour);
  c[ImGuiCol_TextSelectedBg] = to_vec4(v.selection_bg);
  // The colour of the focus ring that add_button draws through RenderNavHighlight.
  c[ImGuiCol_NavHighlight] = to_vec4(v.selection_stroke.colour);
  c[ImGuiCol_TableRowBgAlt] = to_vec4(v.faint_bg_colour);
  c[ImGuiCol_TableBorderStrong] = to_vec4(v.noninteractive.bg_stroke.colour);
  c[ImGuiCol_TableBorderLight] = to_vec4(v.noninteractive.bg_stroke.colour);
  c[ImGuiCol_ScrollbarBg] = to_vec4(kTransparent);
  style.WindowRounding = v.window_rounding;
  style.PopupRounding = v.menu_rounding;
  style.ChildRounding = v.noninteractive.rounding;
  style.FrameRounding = v.inactive.rounding;
  style.GrabRounding = v.inactive.rounding;
  style.TabRounding = v.inactive.rounding;
  style.WindowBorderSize = v.window_stroke.width;
  style.PopupBorderSize = v.window_stroke.width;
  style.ChildBorderSize = v.noninteractive.bg_stroke.width;
  // Goes with the border colour chosen above: light_visuals has an inactive outline of width 0, so
  // frames get no border there, while themed_visuals gives them one of width 1.
  style.FrameBorderSize = v.inactive.bg_stroke.width;
  style.DisabledAlpha = v.disabled_alpha;
}

// The reference into the state lasts until the context shuts down, but its contents change with
// the next set_visuals.
const Visuals& current_visuals() {
  if (ThemeState* state = find_theme_state()) return state->visuals;
  static const Visuals light = light_visuals();
  return light;
}

std::filesystem::path system_fonts_folder() {
  std::string windows = get_env("WINDIR").value_or("C:\\Windows");
  return std::filesystem::path(to_wide(windows)) / L"Fonts";
}

// The name must match exactly, including case. A known family whose file cannot be read gives
// nullopt just as an unknown one does.
std::optional<std::vector<uint8_t>> load_system_font(std::string_view family) {
  for (const FontFile& font : kSystemFonts)
    if (family == font.family) return read_file(system_fonts_folder() / font.file);
  return std::nullopt;
}

// Rebuilds the whole atlas, so call it outside a frame, when the atlas is not locked. Font
// pointers obtained earlier are invalid afterwards, and the font texture has to be uploaded again.
void apply_theme() {
  ThemeState& state = theme_state();
  ImGuiStyle& style = ImGui::GetStyle();
  ImGuiStyle copy = style;
  copy.ItemSpacing = ImVec2(8, 3);
  style = copy;

  std::optional<std::vector<uint8_t>> variable = load_system_font("Segoe UI Variable");
  std::optional<std::vector<uint8_t>> segoe = load_system_font("Segoe UI");
  std::vector<std::vector<uint8_t>> symbols;
  for (const wchar_t* file : kSymbolFontFiles)
    if (auto data = read_file(system_fonts_folder() / file)) symbols.push_back(std::move(*data));

  // Cleared first so a second call does not list fonts twice. "default" is unconditional because
  // the built-in font is added at every size.
  state.font_keys.clear();
  if (variable) state.font_keys.push_back("segoe_ui_variable");
  state.font_keys.push_back("default");
  if (segoe) state.font_keys.push_back("segoe_ui");
  if (!symbols.empty()) state.font_keys.push_back("symbols");

  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // This frees the fonts that state.fonts points to, so the map is emptied right after it.
  atlas.Clear();
  state.fonts.clear();
  for (float size : kThemeFontSizes) {
    // The first font of a size owns every glyph it has; each later one only
    // adds what the fonts before it lack.
    bool merge = false;
    // Stays false only if the variable font is missing; the built-in font then starts the size
    // instead of joining it.
    if (variable) {
      add_font(atlas, *variable, size, false, kTextRanges);
      merge = true;
    }
    add_builtin_font(atlas, size, merge);
    if (segoe) add_font(atlas, *segoe, size, true, kTextRanges);
    for (const auto& symbol_font : symbols) add_font(atlas, symbol_font, size, true, kSymbolRanges);
    // Merged fonts add no entry of their own, so the last entry is the one font that collects
    // every source for this size.
    state.fonts[size] = atlas.Fonts.back();
  }
  // Has to come before ClearInputData, which frees the font data that baking reads.
  build_atlas_with_symbols(atlas);
  // The font files are no longer needed once their glyphs are baked.
  atlas.ClearInputData();
  // The body size must be exactly one of kThemeFontSizes: operator[] would otherwise insert a null
  // font, which fitting_font could then return.
  ImGui::GetIO().FontDefault = state.fonts[kTextStyles.body];
}

// Returns a copy, empty until apply_theme has run.
std::vector<std::string> theme_font_keys() {
  ThemeState* state = find_theme_state();
  return state ? state->font_keys : std::vector<std::string>{};
}

// The pointer is good until the next apply_theme; don't keep it across one.
ImFont* theme_font(float size) { return fitting_font(size); }

// The outline of width 0 is a choice in itself: add_button draws nothing for it, whereas nullopt
// would bring in the outline of the widget state.
ThemedButton primary_button(std::string text) {
  return {std::move(text), 16, rgb(0xFFFFFF), rgb(0x2563EB), Stroke{0, kTransparent}, 12, {48, 40}};
}

// A transparent fill counts as given, so hovering adds no background; only the expansion changes.
ThemedButton secondary_button(std::string text) {
  return {std::move(text), 16, rgb(0x2563EB), kTransparent, Stroke{1, rgb(0x2563EB)}, 12, {48, 40}};
}

ThemedButton danger_button(std::string text) {
  return {std::move(text), 16, rgb(0xDC2626), kTransparent, Stroke{1, rgb(0xDC2626)}, 12, {48, 40}};
}

// Leaves fill and outline open, so both follow the widget state, and the zero minimum lets label
// and padding decide the size.
ThemedButton cancel_button() { return {"Cancel", 14, rgb(0x475569), std::nullopt, std::nullopt, 12, {0, 0}}; }

// Both states share text size, rounding and minimum size, so switching changes colours without
// moving the layout.
ThemedButton toggle_button(std::string text, bool selected) {
  if (selected) return {std::move(text), 14, rgb(0x2563EB), kTransparent, Stroke{1, rgb(0x2563EB)}, 8, {0, 0}};
  return {std::move(text), 14, rgb(0x475569), kTransparent, Stroke{1, rgb(0xE5E7EB)}, 8, {0, 0}};
}

// Pressed is tested first because a held button is normally hovered as well. A value set on the
// button wins over the state; the expansion always comes from the state.
ButtonLook button_look(const ThemedButton& button, const Visuals& visuals, bool hovered, bool pressed) {
  const WidgetVisuals& state = pressed ? visuals.active : hovered ? visuals.hovered : visuals.inactive;
  return {button.fill.value_or(state.weak_bg_fill), button.outline.value_or(state.bg_stroke),
          button.text_colour.value_or(visuals.text_colour()), state.expansion};
}

// Places, handles and draws one button. It returns an empty response when the window skips items
// or the button is clipped, so clicks and keys count only while it is visible.
ButtonResponse add_button(const ThemedButton& button, ImVec2 size, bool focus) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const char* label_begin = button.text.c_str();
  // Text from "##" on is hidden but still part of the id below, so two buttons with the same label
  // in one window can be told apart as "Save##1" and "Save##2".
  const char* label_end = ImGui::FindRenderedTextEnd(label_begin);
  const ImGuiID id = window->GetID(label_begin);
  ImFont* font = theme_font(button.text_size);
  const ImVec2 label = text_size(font, std::string_view(label_begin, label_end - label_begin));
  const ImVec2 padding = g.Style.FramePadding;
  // The largest of the requested size, the padded label and the button's minimum. A label 30 wide
  // with padding 4 needs 38, so a minimum of 48 decides.
  const ImVec2 extent(std::max({size.x, label.x + 2 * padding.x, button.min_size.x}),
                      std::max({size.y, label.y + 2 * padding.y, button.min_size.y}));
  // Taken before ItemSize, which moves the cursor past the button.
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + extent);
  ImGui::ItemSize(extent, padding.y);
  if (!ImGui::ItemAdd(bb, id)) return {};
  const bool disabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  if (focus && !disabled) {
    ImGui::SetFocusID(id, window);
    // Shows the focus ring at once, rather than after the first navigation key.
    g.NavDisableHighlight = false;
  }

  ButtonResponse response;
  // Fills in hovered and pressed, which the look below depends on, so it has to run before
  // drawing.
  response.clicked = ImGui::ButtonBehavior(bb, id, &response.hovered, &response.pressed, 0);
  // Enter or Space press the focused button unless a text field takes keys.
  const bool focused = g.NavId == id && g.NavWindow == window && g.ActiveId == 0;
  if (focused && !disabled && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_Space))) response.clicked = true;

  const ButtonLook look = button_look(button, current_visuals(), response.hovered, response.pressed);
  ImRect shape = bb;
  // Only the drawn shape grows; the clickable area and the layout keep to bb, so neighbours don't
  // shift on hover.
  shape.Expand(look.expansion);
  ImDrawList* draw = window->DrawList;
  draw->AddRectFilled(shape.Min, shape.Max, to_u32(look.fill), button.rounding);
  if (look.outline.width > 0)
    draw->AddRect(shape.Min, shape.Max, to_u32(look.outline.colour), button.rounding, 0, look.outline.width);
  // Centred in bb rather than in the grown shape, so the label stays still on hover. Whole pixels
  // keep the glyphs sharp.
  const ImVec2 text_pos(IM_FLOOR(bb.Min.x + (extent.x - label.x) * 0.5f),
                        IM_FLOOR(bb.Min.y + (extent.y - label.y) * 0.5f));
  draw_text(draw, font, text_pos, to_u32(look.text), std::string_view(label_begin, label_end - label_begin));
  ImGui::RenderNavHighlight(bb, id);
  return response;
}

// Covers the main viewport with a fixed, undecorated window. Each call needs a matching
// end_central_panel.
void begin_central_panel() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(current_visuals().panel_fill));
  ImGui::Begin("##central_panel", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already read these values; popping them here keeps them from reaching windows and
  // popups opened inside the panel. The 3 matches the pushes above.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

void end_central_panel() { ImGui::End(); }

// The style's item spacing is added on top: after apply_theme, gap(8) puts the next item 8 + 3
// lower.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

// The box has to lie behind its content, but its height is known only once the content is laid
// out. So body draws into the upper channel first and the box goes into the lower one afterwards.
// body must not split the channels of this draw list itself.
void centred_box(float width, Colour fill, std::optional<Stroke> outline, float margin, float rounding,
                 const std::function<void(float inner_width)>& body) {
  const float available = ImGui::GetContentRegionAvail().x;
  width = std::min(width, available);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // With 500 available, a width of 300 and a margin of 20, the box starts 100 in and body gets
  // 260.
  const ImVec2 start(origin.x + std::floor((available - width) * 0.5f), origin.y);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  // The group makes everything body adds count as one item, whose lower edge gives the box its
  // height.
  ImGui::BeginGroup();
  body(width - 2 * margin);
  ImGui::EndGroup();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + margin);
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, end, to_u32(fill), rounding);
  if (outline) draw->AddRect(start, end, to_u32(outline->colour), rounding, 0, outline->width);
  draw->ChannelsMerge();
  // Back to the start of the row, then one item of full width and box height, so whatever follows
  // begins below the box and at the left edge.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(available, end.y - start.y));
}

// Moves the cursor for the next item only. An item wider than the room stays at the left; with 300
// available, a width of 101 moves it by 99.
void center_next_item(float width) {
  const float free = ImGui::GetContentRegionAvail().x - width;
  if (free > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + IM_FLOOR(free * 0.5f));
}

// What a text may take from the cursor: up to a wrap position the caller
// pushed (a box's inner edge), else to the edge of the content region.
float wrap_width() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float available = ImGui::GetContentRegionAvail().x;
  // A negative position means no wrapping was asked for and 0 means the region's edge; both come
  // down to the available width.
  if (window->DC.TextWrapPos <= 0) return available;
  // The smaller value wins, so a wrap position beyond the region cannot push text out of it.
  return std::min(available, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos));
}

// Each wrapped line is an item of its own, so the style's item spacing also separates the lines of
// one text.
void text(std::string_view line, float size, std::optional<Colour> colour, bool strong) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  ImFont* font = theme_font(size);
  const ImU32 ink = to_u32(colour.value_or(current_visuals().text_colour()));
  // Bold without a bold face: the text twice, one pixel apart.
  const float bold = strong ? 1 : 0;
  // The width is cut by the pixel that the second, shifted copy of bold text needs.
  for (std::string_view part : wrap_text(font, line, wrap_width() - bold)) {
    ImVec2 extent = text_size(font, part);
    extent.x += bold;
    const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + extent);
    ImGui::ItemSize(extent);
    // A clipped line is skipped but keeps its space; later lines may still be visible, so the loop
    // goes on.
    if (!ImGui::ItemAdd(bb, 0)) continue;
    draw_text(window->DrawList, font, bb.Min, ink, part);
    if (strong) draw_text(window->DrawList, font, bb.Min + ImVec2(1, 0), ink, part);
  }
}

// Wraps first because each line is centred by its own width. The shift takes only half the spare
// room, so text does not break the line again.
void centered_text(std::string_view line, float size, std::optional<Colour> colour, bool strong) {
  ImFont* font = theme_font(size);
  const float bold = strong ? 1 : 0;
  for (std::string_view part : wrap_text(font, line, wrap_width() - bold)) {
    center_next_item(text_size(font, part).x + bold);
    text(part, size, colour, strong);
  }
}

// Returns true on a click and leaves acting on it to the caller. The whole label is both shown and
// used as the id: unlike in add_button, "##" is not cut off.
bool hyperlink(std::string_view label, std::optional<Colour> colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ImFont* font = theme_font(kTextStyles.body);
  const ImVec2 extent = text_size(font, label);
  const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + extent);
  ImGui::ItemSize(extent);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false;
  bool held = false;
  const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, 0);
  const ImU32 ink = to_u32(colour.value_or(current_visuals().hyperlink_colour));
  draw_text(window->DrawList, font, bb.Min, ink, label);
  // The underline and the hand cursor appear only under the pointer.
  if (hovered) {
    window->DrawList->AddLine(ImVec2(bb.Min.x, bb.Max.y), bb.Max, ink, 1.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  return clicked;
}

// Measures with the font hyperlink draws in; the two must stay the same or the link sits off
// centre.
bool centered_hyperlink(std::string_view label, std::optional<Colour> colour) {
  center_next_item(text_size(theme_font(kTextStyles.body), label).x);
  return hyperlink(label, colour);
}

// The false turns key repeat off, so holding Enter triggers a button once.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// Decodes the largest frame into tightly packed RGBA rows, top row first. Each failure is returned
// as an error with its result code.
Result<RgbaImage> decode_image(const std::vector<uint8_t>& bytes) {
  // Declared first and so destroyed last, after the COM pointers below have been released.
  ComApartment com(COINIT_APARTMENTTHREADED);
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.put_void());
  if (FAILED(hr)) return hresult_error("Failed to create the image decoder", hr);
  ComPtr<IWICStream> stream;
  // The stream reads bytes in place, so they must stay alive while decoding. The const_cast only
  // satisfies the interface's signature.
  hr = factory->CreateStream(stream.put());
  if (SUCCEEDED(hr))
    hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  if (FAILED(hr)) return hresult_error("Failed to read the image", hr);
  ComPtr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad, decoder.put());
  if (FAILED(hr)) return hresult_error("Failed to decode the image", hr);
  UINT frames = 0;
  // The call can succeed and still report no frames; hr is then no error code, so one is put in
  // its place.
  if (FAILED(hr = decoder->GetFrameCount(&frames)) || frames == 0)
    return hresult_error("The image holds no picture", FAILED(hr) ? hr : WINCODEC_ERR_FRAMEMISSING);

  UINT best = 0;
  UINT64 best_area = 0;
  // Frames that cannot be read are passed over. If that is all of them, best stays 0 and the
  // GetFrame after the loop reports the error. On equal areas the earlier frame wins.
  for (UINT i = 0; i < frames; ++i) {
    ComPtr<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    if (FAILED(decoder->GetFrame(i, frame.put())) || FAILED(frame->GetSize(&width, &height))) continue;
    // Widened before multiplying, since two 32-bit sides can overflow 32 bits.
    if (static_cast<UINT64>(width) * height > best_area) {
      best_area = static_cast<UINT64>(width) * height;
      best = i;
    }
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(best, frame.put()))) return hresult_error("Failed to decode the image", hr);
  ComPtr<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(converter.put());
  if (SUCCEEDED(hr))
    hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return hresult_error("Failed to convert the image", hr);
  UINT width = 0, height = 0;
  if (FAILED(hr = converter->GetSize(&width, &height)) || width == 0 || height == 0)
    return hresult_error("Failed to convert the image", FAILED(hr) ? hr : E_FAIL);
  RgbaImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  // Four bytes per pixel without row padding, so a 3 by 2 image takes 24 bytes; CopyPixels below
  // is given the same row length.
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data());
  if (FAILED(hr)) return hresult_error("Failed to convert the image", hr);
  // The converter delivers BGRA; swapping the first and third byte of each pixel turns 10, 20, 30,
  // 255 into 30, 20, 10, 255.
  for (size_t i = 0; i < image.pixels.size(); i += 4) std::swap(image.pixels[i], image.pixels[i + 2]);
  return image;
}

// An icon is stored as a group resource listing its sizes, plus one resource per image. This picks
// an entry, fetches its image and wraps it as a small ICO file for decode_image.
Result<RgbaImage> load_icon_resource(HMODULE module, int resource_id) {
  auto group = resource_bytes(module, MAKEINTRESOURCEW(resource_id), RT_GROUP_ICON);
  if (!group) return std::move(group).error();
  std::span<const uint8_t> bytes = group.value();
  GroupIconHeader header{};
  if (bytes.size() < sizeof(header)) return Error("The icon resource is damaged");
  std::memcpy(&header, bytes.data(), sizeof(header));
  // The whole table must be present before any entry is read: three entries need 6 + 3 * 14 = 48
  // bytes.
  if (header.count == 0 || bytes.size() < sizeof(header) + header.count * sizeof(GroupIconEntry))
    return Error("The icon resource is damaged");

  // The largest image, of those the deepest.
  GroupIconEntry chosen{};
  for (uint16_t i = 0; i < header.count; ++i) {
    GroupIconEntry entry{};
    // Copied out because an entry in the resource need not be aligned for direct access.
    std::memcpy(&entry, bytes.data() + sizeof(header) + i * sizeof(GroupIconEntry), sizeof(entry));
    int size = icon_dimension(entry.width);
    int chosen_size = icon_dimension(chosen.width);
    // The first entry is taken outright: the zeroed chosen has width 0, which counts as 256, so a
    // group of 16 and 48 pixel images could never replace it. On a full tie the earlier entry
    // stays.
    if (i == 0 || size > chosen_size || (size == chosen_size && entry.bit_count > chosen.bit_count)) chosen = entry;
  }
  auto image = resource_bytes(module, MAKEINTRESOURCEW(chosen.id), RT_ICON);
  if (!image) return std::move(image).error();

  // One image as an ICO file of its own, which the decoder reads whether
  // the image is PNG or a bitmap.
  std::vector<uint8_t> file(sizeof(GroupIconHeader) + sizeof(IconFileEntry));
  // Type 1 marks an icon, and the file holds one image.
  GroupIconHeader file_header{0, 1, 1};
  IconFileEntry file_entry{chosen.width,
                           chosen.height,
                           chosen.colours,
                           0,
                           chosen.planes,
                           chosen.bit_count,
                           static_cast<uint32_t>(image->size()),
                           static_cast<uint32_t>(file.size())};
  std::memcpy(file.data(), &file_header, sizeof(file_header));
  std::memcpy(file.data() + sizeof(file_header), &file_entry, sizeof(file_entry));
  file.insert(file.end(), image->begin(), image->end());
  return decode_image(file);
}

// A null module name means the running executable. A failure is only reported, since a window can
// do without its own icon.
std::optional<RgbaImage> load_window_icon() {
  auto icon = load_icon_resource(GetModuleHandleW(nullptr), BREVORA_APP_ICON);
  if (!icon) {
    write_stderr_line("Warning: Failed to load window icon, using default: " + icon.error().full_message());
    return std::nullopt;
  }
  return std::move(icon).value();
}

WindowOptions tray_window_options(std::string title, ImVec2 inner_size, bool resizable) {
  const ImVec2 screen = primary_screen_size();
  WindowOptions options;
  options.title = std::move(title);
  options.inner_size = inner_size;
  // Near the lower right corner, 20 from the right edge and 100 from the bottom: a 400 by 300
  // window on a 1920 by 1080 screen goes to 1500, 680.
  options.position = ImVec2(screen.x - inner_size.x - 20, screen.y - inner_size.y - 100);
  options.resizable = resizable;
  options.icon = load_window_icon();
  return options;
}

}  // namespace brevora
