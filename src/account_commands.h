// The tray commands that need the user's account: the sign-in or sign-out
// entry, the manual cloud backup and the pages of the web dashboard.
// Each runs on the main thread, shows its own messages and returns false
// (it never ends the main loop).
#pragma once

#include <cstdint>

#include "tray.h"

namespace brevora {

enum class DashboardPage : uint8_t { AccountDashboard, CloudBackups, Devices, CloudTriggers };

// Signs out when the session check says the user is signed in, otherwise
// opens the sign-in window.
bool run_sign_in_out_command(TrayState& tray);
bool run_backup_to_cloud_command(TrayState& tray);
bool run_dashboard_command(TrayState& tray, DashboardPage page);

}  // namespace brevora
