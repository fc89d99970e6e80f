// Whether a trigger can ever expand: the typing engine sees only what the
// keys of its fixed US table put in the typed buffer, an accept key (Space,
// Tab, Enter) empties the buffer rather than adding to it, and the buffer is
// looked up only after a letter or a digit.
#pragma once

#include <string_view>

namespace brevora {

// Every character of `trigger` is one a key (with or without Shift) adds to
// the typed buffer: no blank, tab or line break, nothing outside that table
// (accented letters, emoji, other scripts, "!", "@", "#" and the like); and
// the last one is a letter or a digit. A matching trigger is always the end
// of the buffer as it stands at a lookup, so one that ends in punctuation
// ("sig.", ";;", "x-") never matches. Punctuation before that last
// character is fine: ".x" is typed as the whole buffer or after a
// separator.
bool trigger_can_be_typed(std::string_view trigger);

}  // namespace brevora
