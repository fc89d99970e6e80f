// The program's start-up sequence, from the deep-link registration to the
// hand-over to the main loop, and the shutdown that follows it.
#pragma once

#include <string>

#include "environment.h"
#include "result.h"
#include "update_handover.h"

namespace brevora {

// "Brevora": the tray icon's tooltip.
std::string product_name();

// The whole run of the process; `main` turns the result into the exit code.
Status run_brevora();

// "Error: " + this is the last line of a failed run: the outermost message,
// then, when there are causes, a blank line, "Caused by:" and each cause on
// an indented line.
std::string describe_error(const Error& error);

// ---- Steps, kept apart so they can be checked on their own -----------------

// The two sign-in passes of start-up. The first gives false when the user
// signed out or in again while it waited: the second pass must not run.
bool check_stored_sign_in_at_startup();
void evaluate_startup_auth_state();

}  // namespace brevora
