// The `.env` file beside the executable, read into the process environment
// at start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace brevora {

// Service-base overrides point the program at other servers; they are
// honoured from the process environment only, never from a .env file.
bool is_service_base_override(std::string_view name);
// Puts the entries of the `.env` beside the executable into the environment,
// except service-base overrides and variables already set. Returns how many
// were set.
size_t load_env_from_executable_folder();
size_t load_env_file_entries(const std::filesystem::path& file);

}  // namespace brevora
