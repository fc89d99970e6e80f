// The program's own folders under the user's application-data folders.
#pragma once

#include <filesystem>
#include <optional>

namespace brevora {

struct ProjectDirs {
  std::filesystem::path config_dir;        // roaming ...\Nolmark\Brevora\config
  std::filesystem::path data_dir;          // roaming ...\Nolmark\Brevora\data
  std::filesystem::path local_config_dir;  // local ...\Nolmark\Brevora\config
  std::filesystem::path local_data_dir;    // local ...\Nolmark\Brevora\data
  std::filesystem::path cache_dir;         // local ...\Nolmark\Brevora\cache
};

// Nothing when the shell cannot name the application-data folders. Only
// names the folders; none is created.
std::optional<ProjectDirs> get_project_dirs();

}  // namespace brevora
