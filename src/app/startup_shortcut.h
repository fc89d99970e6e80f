// "Start with Windows": the shortcut Brevora.lnk in the user's Startup
// folder. Whether the option is on is whether that file exists.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace brevora {

inline constexpr const wchar_t* kStartupShortcutName = L"Brevora.lnk";

// %APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup.
// Error: "Failed to get APPDATA environment variable".
Result<std::filesystem::path> startup_shortcut_path();
bool is_startup_enabled();

// A path as the shell interfaces take it: no "\\?\" prefix, backslashes
// only. Nothing when the path is not valid text.
std::optional<std::wstring> shell_path_text(const std::filesystem::path& path);

// Points the shortcut at the running executable, started in its folder.
Status create_startup_shortcut();
// The same for a given executable (tests).
Status create_startup_shortcut_for(const std::filesystem::path& executable);
// Deletes the shortcut; success when there is none.
Status remove_startup_shortcut();

// The switches "--add-startup" and "--remove-startup": their output lines,
// and the error that ends the process with exit code 1.
Status run_add_startup_switch();
Status run_remove_startup_switch();

}  // namespace brevora
