// Placeholder until the sign-in window lands.
#include "auth_dialog.h"

#include "account_commands.h"

namespace brevora {

bool run_sign_in_out_command(TrayState&) { return false; }

}  // namespace brevora
