/*
 * Copies entries of an env file into the process environment without replacing variables that
 * already hold readable text, and skips names that redirect the program to other servers. An
 * unreadable file counts as zero entries.
 */
#include "environment.h"

#include <windows.h>

#include "env_file.h"
#include "text.h"
#include "win32.h"

namespace brevora {

bool is_service_base_override(std::string_view name) {
  const std::string upper = to_upper_ascii(name);
  // The prefix has 8 characters and the suffix 5, so a length above 13 demands something between
  // them: BREVORA_X_BASE (14) matches, BREVORA_BASE (12) does not.
  return upper.rfind("BREVORA_", 0) == 0 && upper.size() > 13 && upper.compare(upper.size() - 5, 5, "_BASE") == 0;
}

namespace {

// Set to a value that is valid text; an unreadable value may be replaced.
bool env_holds_text(const std::string& name) {
  const std::wstring wide = to_wide(name);
  DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  // Zero means the variable is not set. A variable set to empty text gives 1, for the terminator,
  // and so counts as set.
  if (size == 0) return false;
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), size));
  return to_utf8_strict(value).has_value();
}

}  // namespace

size_t load_env_file_entries(const std::filesystem::path& file) {
  auto entries = read_env_file(file);
  if (!entries) return 0;
  size_t loaded = 0;
  for (const auto& [name, value] : *entries) {
    if (name.empty() || is_service_base_override(name) || env_holds_text(name)) continue;
    set_env(name, value);
    ++loaded;
  }
  return loaded;
}

size_t load_env_from_executable_folder() { return load_env_file_entries(default_env_file_path()); }

}  // namespace brevora
