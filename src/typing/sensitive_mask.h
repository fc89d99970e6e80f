// The preview shown instead of a sensitive replacement: a lock, then a mask
// that keeps just enough of well-known shapes (card numbers, telephone
// numbers, e-mail domains) for the user to recognise which secret it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevora {

inline constexpr std::string_view kBullet = "\xE2\x80\xA2";           // U+2022
inline constexpr std::string_view kLockPrefix = "\xF0\x9F\x94\x90 ";  // U+1F510 and a space

std::string bullet_mask(std::size_t count);

// "🔐 " followed by the mask of `replacement`. Pure; the typed text is
// always the full replacement.
std::string mask_sensitive_replacement(std::string_view replacement);

}  // namespace brevora
