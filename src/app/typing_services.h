// The typing engine as the program composes it, for the program and for the
// test and benchmark programs that run the real hook.
#pragma once

namespace brevora {

// Makes the typing engine from the process-wide hook state, the system's
// input and password detection, and installs it for the keyboard hook and
// the overlay. Once per process; later calls do nothing.
void install_typing_services();

}  // namespace brevora
