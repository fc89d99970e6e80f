/*
 * Touches no file: parsing yields an empty list, the default path is empty, loading reports 0, and
 * reads and lookups return nothing.
 */
#include "env_file.h"

namespace brevora {
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view) { return {}; }
std::filesystem::path default_env_file_path() { return {}; }
std::optional<std::vector<std::pair<std::string, std::string>>> read_env_file(const std::filesystem::path&) {
  return std::nullopt;
}
size_t load_env_file(const std::filesystem::path&) { return 0; }
std::optional<std::string> env_file_value(std::string_view) { return std::nullopt; }
}  // namespace brevora
