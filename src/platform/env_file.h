// A small `.env` reader: KEY=VALUE lines, as deployments set service
// addresses and keys beside the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevora {

// Lines "KEY=VALUE"; blank lines and lines starting with '#' are skipped, an
// optional leading "export " is allowed, white space around key and value is
// trimmed, and a value wholly in single or double quotes loses its quotes
// (double quotes also understand \n, \t, \" and \\). Later lines of the same
// key win.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// The `.env` beside the running executable (never the current folder).
std::filesystem::path default_env_file_path();

// The entries of a file; nothing when it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> read_env_file(const std::filesystem::path& path);

// Sets every variable of the file that is not already set in the process
// environment; returns how many were set. A missing file sets nothing.
size_t load_env_file(const std::filesystem::path& path = default_env_file_path());

// One key of the default `.env` file, without touching the environment.
std::optional<std::string> env_file_value(std::string_view key);

}  // namespace brevora
