// The running instance's side of a browser sign-in: the deep link handed
// over by a second process, turning a link into a stored sign-in, and the
// background work after a sign-in.
#pragma once

#include <string>
#include <string_view>

#include "auth_token.h"
#include "result.h"

namespace brevora {

inline constexpr const char* kAuthErrorFileName = "brevora_auth_error.txt";

// One main-loop step: reads, deletes and handles brevora_deep_link.txt.
void process_deep_link_handover();
// Validates the link's token, registers the device and stores the sign-in.
Status handle_auth_deep_link(std::string_view link);
// Replaces brevora_auth_error.txt with `text`; failures are ignored.
void write_auth_error_file(std::string_view text);
// The link with the values of `token` and `refresh_token` hidden.
std::string mask_deep_link_tokens(std::string_view link);

// Starts the detached post-sign-in thread and returns at once.
void spawn_post_sign_in_sync(const AuthToken& token, bool pull_only);
// A task for the async runtime: 500 ms after start-up, fetches a refresh
// token for a stored sign-in that lacks one.
void acquire_refresh_token_after_delay();

}  // namespace brevora
