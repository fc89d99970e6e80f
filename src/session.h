// The session check before account commands, and signing out.
#pragma once

namespace brevora {

// True while the user counts as signed in; may refresh a token about to
// expire or sign the user out locally on the way.
bool refresh_session_if_needed();
// Resets the program to a new install's state for the next user.
void sign_out();

}  // namespace brevora
