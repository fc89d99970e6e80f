// The few emoji and signs that the windows' headings and marks use (lock,
// warning, siren, no entry, up arrow, party popper, wrench, bullet), made
// glyphs of every font of an atlas that lacks them: small shapes drawn into
// the atlas, so that text measures, wraps and draws them like any letter,
// in labels, buttons and title bars alike. The toolkit's own font has none
// of them and the free fonts that stand in for the system's under Wine lack
// the emoji. Joiners and variation selectors inside emoji sequences become
// glyphs that take no room; any other character a font lacks still shows
// its fallback glyph.
#pragma once

#include <imgui.h>

namespace brevora {

// Builds `atlas`, whose fonts are added but not yet built, with the symbols
// each font lacks. Call before the atlas's pixels are read.
void build_atlas_with_symbols(ImFontAtlas& atlas);

// The room a symbol takes in a line of a font of `font_size` pixels, and
// the side of the square it is drawn in.
float symbol_advance(float font_size);
float symbol_side(float font_size);

}  // namespace brevora
