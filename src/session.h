// The session check before account commands, and signing out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "database.h"
#include "result.h"

namespace brevora {

// True while the user counts as signed in; may refresh a token about to
// expire or sign the user out locally on the way.
bool refresh_session_if_needed();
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
// sign-in, PIN and the sync and update bookkeeping; stops at the first
// failure and returns its message (earlier steps stay done).
Status reset_account_data(Connection& db);

}  // namespace brevora
