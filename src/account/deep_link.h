// A browser sign-in's deep link: its hand-over from a second process to the
// running instance, turning a link into a stored sign-in, and the background
// work after a sign-in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth_token.h"
#include "result.h"
#include "win32.h"

namespace brevora {

inline constexpr const char* kAuthErrorFileName = "brevora_auth_error.txt";
inline constexpr const char* kDeepLinkFileName = "brevora_deep_link.txt";
// Set by a second instance once the hand-over file is written: the running
// instance sleeps on it rather than looking for the file.
inline constexpr const wchar_t* kDeepLinkHandoverEventName = L"NolmarkBrevora_DeepLinkHandover";

// ---- Hand-over ---------------------------------------------------------------

// brevora_deep_link.txt in the user's temporary folder.
std::filesystem::path deep_link_handover_path();
// Replaces the hand-over file with the link and wakes the running instance.
// Error: "Failed to write deep link file".
Status write_deep_link_handover(std::string_view link);
// The running instance's side of that wake: an auto-reset event.
Result<UniqueHandle> create_deep_link_handover_event();

// Reads a hand-over file and deletes it at once, so a link is used once and
// its tokens do not stay on disk. Nothing when it cannot be read.
std::optional<std::string> take_handover_file(const std::filesystem::path& path);
// Creates or replaces a hand-over file that only the current user can read.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

// ---- The running instance ------------------------------------------------------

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
