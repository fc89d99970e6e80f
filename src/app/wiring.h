// The hooks through which lower subsystems reach higher ones: the cloud
// context uses the program's database and reloads the typing engine's index,
// the links of program_links.h (Enabled's sync, the editor's pull, the
// updater's exit), the tray menu's rebuild requests wake the main loop, and
// the account's sign-in and sign-out flows reach the cloud sync and the
// conflict queue. Given once at start-up; test programs that run those flows
// call the same function.
#pragma once

#include "about_window.h"
#include "database.h"

namespace brevora {

void wire_subsystems();

// The About window's view of the cloud sync's record of its last run.
LastSyncRecord read_last_sync(Connection& db);

}  // namespace brevora
