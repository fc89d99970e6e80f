// The one light look of every GUI window: system fonts at fixed text sizes,
// a palette around one blue accent, rounded widgets, five button styles,
// and the window icon. A window calls `apply_theme` once from its factory,
// `set_visuals(themed_visuals())` at the start of every frame, builds its
// buttons with the functions below and opens with `load_window_icon()`.
// The theme keeps what it needs per window in the GUI context's
// io.UserData, which nothing else may use.
#pragma once

#include <windows.h>

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "window_host.h"

namespace brevora {

// 8-bit sRGB with straight (not premultiplied) alpha.
struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Colour&, const Colour&) = default;
};

constexpr Colour rgb(uint32_t hex) {
  return {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), 255};
}
constexpr Colour rgba(uint32_t hex, uint8_t alpha) {
  Colour c = rgb(hex);
  c.a = alpha;
  return c;
}
inline constexpr Colour kTransparent{0, 0, 0, 0};

// `colour` with every channel, alpha included, scaled by `factor` in linear
// light, as a straight-alpha colour that blends the same way.
Colour linear_multiply(Colour colour, float factor);
ImVec4 to_vec4(Colour colour);
// With the current style's alpha applied (disabled widgets fade).
ImU32 to_u32(Colour colour);

struct Stroke {
  float width = 0;
  Colour colour = kTransparent;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

struct Shadow {
  ImVec2 offset{0, 0};
  float blur = 0;
  float spread = 0;
  Colour colour = kTransparent;
};

// How widgets in one state look.
struct WidgetVisuals {
  Colour bg_fill;       // fill of frames, check boxes, sliders
  Colour weak_bg_fill;  // fill of buttons without a fill of their own
  Stroke bg_stroke;     // outline
  float rounding = 0;
  Stroke fg_stroke;  // text and glyph stroke
  float expansion = 0;
};

struct Visuals {
  bool dark_mode = false;
  std::optional<Colour> override_text_colour;
  Colour hyperlink_colour;
  Colour faint_bg_colour;
  Colour extreme_bg_colour;  // text field background
  Colour code_bg_colour;
  Colour warn_fg_colour;
  Colour error_fg_colour;
  Colour window_fill;
  Colour panel_fill;
  Stroke window_stroke;
  Shadow window_shadow;
  Shadow popup_shadow;
  float window_rounding = 0;
  float menu_rounding = 0;
  Colour selection_bg;
  Stroke selection_stroke;
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  Stroke text_cursor;
  float cursor_blink_on_s = 0.5f;
  float cursor_blink_off_s = 0.5f;
  float resize_corner_size = 12;
  float clip_rect_margin = 3;
  float disabled_alpha = 0.5f;
  float weak_text_alpha = 0.6f;
  bool button_frame = true;
  bool collapsing_header_frame = false;
  bool indent_has_left_vline = true;
  bool striped = false;

  // The colour of ordinary text.
  Colour text_colour() const { return override_text_colour.value_or(noninteractive.fg_stroke.colour); }
};

// The toolkit's light theme, and the program's look built on it.
Visuals light_visuals();
Visuals themed_visuals();
// Installs `visuals` in the current GUI context (its style colours, borders
// and roundings) and keeps them for the widgets below.
void set_visuals(const Visuals& visuals);
// What set_visuals last installed in the current context; the light theme
// before that.
const Visuals& current_visuals();

// Text sizes in points, all in the proportional family.
struct TextStyles {
  float small = 12;
  float body = 14;
  float button = 14;
  float heading = 18;
};
inline constexpr TextStyles kTextStyles{};
// Sizes baked by apply_theme: the text styles, the themed buttons' 16 and
// the 13 of fine print.
inline constexpr float kThemeFontSizes[] = {12, 13, 14, 16, 18};

// "<WINDIR or C:\Windows>\Fonts".
std::filesystem::path system_fonts_folder();
// The font file of "Segoe UI Variable" or "Segoe UI"; nothing for any other
// name or when the file cannot be read.
std::optional<std::vector<uint8_t>> load_system_font(std::string_view family);

// Sets the theme's text sizes and fonts in the current GUI context. Call once,
// before the window's first frame.
void apply_theme();
// Which fonts make up the proportional family, in order of precedence, by
// key: "segoe_ui_variable", "default" (the toolkit's own), "segoe_ui", and
// "symbols" for a symbol font serving emoji and signs the others lack.
std::vector<std::string> theme_font_keys();
// The proportional font closest to `size` points; the toolkit's default font
// when the theme was not applied.
ImFont* theme_font(float size);

// Buttons: built unplaced from their text; `add_button` places one.
struct ThemedButton {
  std::string text;  // "label" or "label##id"
  float text_size = 14;
  std::optional<Colour> text_colour;  // none: the visuals' text colour
  std::optional<Colour> fill;         // none: the state's weak fill
  std::optional<Stroke> outline;      // none: the state's outline
  float rounding = 0;
  ImVec2 min_size{0, 0};
};

ThemedButton primary_button(std::string text);
ThemedButton secondary_button(std::string text);
ThemedButton danger_button(std::string text);
ThemedButton cancel_button();
ThemedButton toggle_button(std::string text, bool selected);

struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
  bool pressed = false;  // held down
};

// Places `button` at the cursor, `size` at least (zero: fit the text), and
// draws it for its state. `focus` gives it the keyboard focus, so Enter or
// Space press it.
ButtonResponse add_button(const ThemedButton& button, ImVec2 size = {0, 0}, bool focus = false);
// The fill, outline and growth a button shows in the current state.
struct ButtonLook {
  Colour fill;
  Stroke outline;
  Colour text;
  float expansion = 0;
};
ButtonLook button_look(const ThemedButton& button, const Visuals& visuals, bool hovered, bool pressed);

// Shared layout pieces.
// A window-filling panel without decoration, in the visuals' panel fill.
void begin_central_panel();
void end_central_panel();
// Vertical space of `points` (plus the usual item spacing).
void gap(float points);
// One line of text, centred horizontally in the available width.
void centered_text(std::string_view text, float size, std::optional<Colour> colour = std::nullopt, bool strong = false);
// A filled, optionally outlined box of `width` (at most the available
// width), centred in the available width, around `body`, which is drawn
// `margin` inside the box and told the width it has. The layout moves past
// the box's whole row.
void centred_box(float width, Colour fill, std::optional<Stroke> outline, float margin, float rounding,
                 const std::function<void(float inner_width)>& body);
// Moves the cursor so an item `width` wide ends up centred.
void center_next_item(float width);
// Text in the proportional font at `size` from the cursor, wrapped at the
// available width. The theme's fonts draw the windows' symbols (lock,
// warning, ...) as small shapes where they lack them; other characters a
// font lacks show its fallback glyph.
void text(std::string_view text, float size, std::optional<Colour> colour = std::nullopt, bool strong = false);
// A clickable link; true on the click.
bool hyperlink(std::string_view text, std::optional<Colour> colour = std::nullopt);
// Centred variant of hyperlink.
bool centered_hyperlink(std::string_view text, std::optional<Colour> colour = std::nullopt);
// True when `key` went down in this frame (no key repeat).
bool key_pressed(ImGuiKey key);

// The window icon: the largest image of the program's built-in icon.
std::optional<RgbaImage> load_window_icon();
// A window opened from the tray, with the program icon: 20 points from the
// screen's right edge, its bottom 100 points above the screen's bottom.
WindowOptions tray_window_options(std::string title, ImVec2 inner_size, bool resizable);
// The largest image of the icon group `resource_id` of `module`.
Result<RgbaImage> load_icon_resource(HMODULE module, int resource_id);
// Decodes an image file held in memory (ICO, PNG, BMP) to RGBA; of an ICO
// file, its largest image.
Result<RgbaImage> decode_image(const std::vector<uint8_t>& bytes);

}  // namespace brevora
