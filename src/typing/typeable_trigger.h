// Whether a trigger can ever expand: the typing engine sees only what the
// keys of its fixed US table put in the typed buffer, and an accept key
// (Space, Tab, Enter) empties the buffer rather than adding to it.
#pragma once

#include <string_view>

namespace brevora {

// Every character of `trigger` is one a key (with or without Shift) adds to
// the typed buffer: no blank, tab or line break, nothing outside that table
// (accented letters, emoji, other scripts, "!", "@", "#" and the like).
bool trigger_can_be_typed(std::string_view trigger);

}  // namespace brevora
