// The session check before account commands, and signing out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "database.h"
#include "result.h"

namespace brevora {

enum class SessionState : uint8_t {
  SignedIn,
  SignedOut,
  // A sign-in is stored but its expired ID token could not be renewed: the
  // service was out of reach or answered without a verdict (a 5xx). The
  // record stays; the account cannot be used until the service answers.
  Unreachable,
};

// The check before an account command. May refresh a token about to expire,
// or sign the user out locally when the session is over (30 days, a refused
// refresh token, a disabled account), with a toast saying so. Unreachable
// shows nothing: the command tells the user (show_account_unreachable_toast).
SessionState refresh_session_if_needed();

inline constexpr const char* kAccountUnreachableToast =
    "Brevora could not reach its sign-in service. You are still signed in. Please check your internet connection "
    "and try again.";
void show_account_unreachable_toast();

// Resets the program to a new install's state for the next user.
void sign_out();

// The signed-in user's e-mail address, or none. May refresh, complete or
// delete the stored sign-in on the way.
std::optional<std::string> get_authenticated_user_email();

// Sign-out copies the database before it clears anything, so triggers that
// the last sync could not push are never lost: a dated copy beside the
// database, the newest five kept.
Result<std::filesystem::path> back_up_database_before_sign_out(Connection& db,
                                                               const std::filesystem::path& database_path);

// Clears the local data of the signed-out account in `db`: triggers, stored
// sign-in, PIN and the sync and update bookkeeping. All or nothing: at the
// first failure every step is undone and its message returned. Runs inside
// a savepoint, so a step added here must not begin a transaction itself.
Status reset_account_data(Connection& db);

// Sign-out's local part, in the order that loses nothing: the dated copy of
// `database` first, and when it cannot be made nothing else changes; then
// the account's data (reset_account_data), and only once that is done
// typing is switched off and the conflict queue with the user's decisions
// emptied.
Status reset_for_sign_out(const DatabaseHandle& database, const std::filesystem::path& database_path);

}  // namespace brevora
