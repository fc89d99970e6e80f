// What a click on a tray-menu item does.
#pragma once

#include "tray.h"

namespace brevora {

// Takes at most one menu event and runs its command to completion on the
// main thread; true when the user chose Exit.
bool handle_tray_event(TrayState& tray);

}  // namespace brevora
