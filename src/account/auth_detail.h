// What the units of the sign-in record (auth, token_refresh, token_upkeep)
// share among themselves; no other unit uses it.
#pragma once

#include <cstdint>
#include <string>

#include "auth_token.h"
#include "result.h"

namespace brevora::auth_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The refresh token is refused (with the reauthentication text when asked).
bool names_rejected_refresh_token(const Error& error, bool with_reauthenticate);
bool names_disabled_account(const Error& error);

// Deletes the stored record when it is still the sign-in `started_from`.
// False when another sign-in, or none, is stored now: nothing was deleted
// and the caller's answer is dropped. A failed deletion is ignored (true).
bool delete_if_same_sign_in(const AuthToken& started_from);
// The time in UTC followed by " UTC", or the bare number when it cannot be
// formatted.
std::string format_expiry(int64_t unix_seconds);
// "1h 2m 3s", with a sign when negative.
std::string format_remaining(int64_t seconds);

}  // namespace brevora::auth_detail
