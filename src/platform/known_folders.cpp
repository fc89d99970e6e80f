/*
 * Joins one fixed project subpath to the user's roaming and local application-data roots.
 */
#include "known_folders.h"

#include <windows.h>
#include <shlobj.h>

#include "win32.h"

namespace brevora {

std::optional<ProjectDirs> get_project_dirs() {
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  auto local = known_folder(FOLDERID_LocalAppData);
  // One missing root fails the whole call, so a caller never gets a half-filled ProjectDirs.
  if (!roaming || !local) return std::nullopt;
  const std::filesystem::path project = std::filesystem::path(L"Nolmark") / L"Brevora";
  ProjectDirs dirs;
  dirs.config_dir = *roaming / project / L"config";
  dirs.data_dir = *roaming / project / L"data";
  dirs.local_config_dir = *local / project / L"config";
  dirs.local_data_dir = *local / project / L"data";
  // Under the local root only, so cached files do not travel with a roaming profile.
  dirs.cache_dir = *local / project / L"cache";
  return dirs;
}

}  // namespace brevora
