// A request to rebuild the tray menu, which any subsystem and any thread may
// make when what the menu shows may have changed. The request is the setting
// `menu_rebuild_needed`; the main loop reads it, clears it and rebuilds.
#pragma once

namespace brevora {

// Writes "true" to the setting and wakes the main loop; any thread.
void request_menu_rebuild();

// How a request wakes the main loop, given once at start-up by the program.
// Without it a request is only written, and the loop sees it when it next
// reads its state.
void set_menu_rebuild_waker(void (*wake)());

}  // namespace brevora
