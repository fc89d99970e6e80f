/*
 * Finds the .env file beside the executable and either copies its entries into the environment or
 * looks up a single one. A file that cannot be opened or read counts as having no entries.
 */
#include "env_file.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "win32.h"

namespace brevora {

std::filesystem::path default_env_file_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A truncated path reports the full buffer size, so only a smaller length proves the path
    // complete; otherwise the buffer doubles and the call repeats.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path() / L".env";
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_env_file(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return parse_env_text(text);
}

size_t load_env_file(const std::filesystem::path& path) {
  auto entries = read_env_file(path);
  if (!entries) return 0;
  size_t set = 0;
  for (const auto& [key, value] : *entries) {
    // Variables already set win over the file and are not counted.
    if (get_env(key)) continue;
    set_env(key, value);
    ++set;
  }
  return set;
}

// Reads the file again on each call and ignores the environment; with duplicate names the first
// entry wins.
std::optional<std::string> env_file_value(std::string_view key) {
  auto entries = read_env_file(default_env_file_path());
  if (!entries) return std::nullopt;
  for (const auto& [name, value] : *entries)
    if (name == key) return value;
  return std::nullopt;
}

}  // namespace brevora
