// What the units of the sign-in record (auth, token_refresh, token_upkeep)
// share among themselves; no other unit uses it.
#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace brevora::auth_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The refresh token is refused (with the reauthentication text when asked).
bool names_rejected_refresh_token(const Error& error, bool with_reauthenticate);
bool names_disabled_account(const Error& error);

void delete_stored_token_quietly();
// The time in UTC followed by " UTC", or the bare number when it cannot be
// formatted.
std::string format_expiry(int64_t unix_seconds);
// "1h 2m 3s", with a sign when negative.
std::string format_remaining(int64_t seconds);

}  // namespace brevora::auth_detail
