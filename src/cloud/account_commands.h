// The tray commands that need the user's account besides the sign-in or
// sign-out entry (auth_dialog.h): the manual cloud backup and the pages of
// the web dashboard. Each runs on the main thread, shows its own messages
// and returns false (it never ends the main loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace brevora {

enum class DashboardPage : uint8_t { AccountDashboard, CloudBackups, Devices, CloudTriggers };

bool run_backup_to_cloud_command();
bool run_dashboard_command(DashboardPage page);

// The page's path on the maker's web site ("/dashboard", ...).
std::string_view dashboard_path(DashboardPage page);
// The maker's web address followed by the page's path: the page without
// single sign-on.
std::string direct_dashboard_address(DashboardPage page);

// A signed-in address from the single-sign-on answer is opened only when it
// is https on the host of `web_base` (the host compared exactly, case aside).
// Anything else could send the user's session to another site. The error
// never quotes the address, whose query is a credential.
Status check_signed_in_address(std::string_view address, std::string_view web_base);

// How long opening an address waits for the launcher the system started. A
// browser that stays running as the launcher is not waited for beyond this.
inline constexpr std::chrono::milliseconds kBrowserLauncherWait{10'000};

// Hands the address to the system to open in the default browser and waits
// for the launcher to finish (pumping the thread's messages meanwhile). A
// launcher that cannot be started or ends with a non-zero exit code is an
// error; the error does not contain the address.
Status open_in_default_browser(const std::string& address);

}  // namespace brevora
