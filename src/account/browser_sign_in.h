// A sign-in through the browser: the maker's sign-in page, the mark that a
// sign-in started here is pending, the tokens read from the link that ends
// it, and the clean-up of the files a previous attempt left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "auth_link.h"
#include "result.h"
#include "settings_keys.h"

namespace brevora {

// (ID token, refresh token; empty when the link has none). Prints each query
// pair to the standard error stream, tokens by their length only.
Result<std::pair<std::string, std::string>> parse_auth_url(std::string_view url);
// parse_auth_error_url is in auth_link.h.

// Deletes brevora_auth_error.txt and brevora_deep_link.txt; errors ignored.
void clear_deep_link_files();

// A sign-in link is accepted only while a sign-in that the user started
// from this program is pending: otherwise any web page could sign the
// program into an account of its choosing. Opening the sign-in page records
// the start in the settings; the attempt's end (success, failure, time-out,
// Cancel, the window closed) clears it. A mark that no end cleared (the
// program was killed) lapses after the sign-in window's 120 s and its last
// poll.
inline constexpr int64_t kSignInPendingSeconds = 125;
// The start is stored under kSignInStartedSetting.
void record_sign_in_started();
bool is_sign_in_pending();
void clear_pending_sign_in();
// Success while pending; otherwise the toast "Sign-in link ignored..." and
// an error, and nothing else changes.
Status require_pending_sign_in();

// The maker's sign-in page for this device, query keys app, hardware_id,
// version, redirect_uri, form-encoded.
std::string sign_in_page_url(const std::string& hardware_id, const std::string& version);
// Records the pending sign-in and opens the page in the default browser.
// Error: the system's reason (the page address is the caller's to show).
Status open_sign_in_page(const std::string& hardware_id, const std::string& version);

}  // namespace brevora
