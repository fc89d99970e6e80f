// What the installer of an update leaves behind: the flag that announces the
// new version, and downloaded installers that were never run.
#pragma once

#include <chrono>
#include <filesystem>

namespace brevora {

// `update_applied.flag` in `config_dir`: announced by a toast and deleted.
void announce_applied_update(const std::filesystem::path& config_dir);
// Deletes brevora_update_*.exe files in `folder` whose last write is at
// least one day before `now`.
void remove_orphaned_installers(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

}  // namespace brevora
