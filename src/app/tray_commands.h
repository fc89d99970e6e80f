// What a click on a tray-menu item does.
#pragma once

#include <array>
#include <filesystem>
#include <functional>

#include "tray.h"

namespace brevora {

// Takes at most one menu event and runs its command to completion on the
// main thread; true when the user chose Exit.
bool handle_tray_event(TrayState& tray);

// One command per item; each runs on the main thread and returns true only
// for Exit.
using TrayCommand = std::function<bool(TrayState&)>;
using TrayCommandTable = std::array<TrayCommand, kTrayItemCount>;

// The program's commands, indexed by TrayItem (the Account submenu has
// none: it opens its children and is never clicked itself).
const TrayCommandTable& tray_commands();

// handle_tray_event with the given commands: nothing queued or an id that
// belongs to no item of the current menu (a replaced one) runs nothing.
bool dispatch_tray_event(TrayState& tray, const TrayCommandTable& commands);

// "Start with Windows" with the program that the child process runs: the
// running executable in the product, a stand-in in tests.
bool run_start_with_windows_command(TrayState& tray, const std::filesystem::path& program);

}  // namespace brevora
