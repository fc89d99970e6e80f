// The native open and save dialogs, owned by no window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brevora {

struct FileDialogOptions {
  std::string title;
  std::string filter_name;    // "JSON files"
  std::string extension;      // "json", without the dot
  std::string proposed_name;  // save dialog only; may be empty
};

// The chosen path, or nothing when the user cancelled.
std::optional<std::filesystem::path> show_save_file_dialog(const FileDialogOptions& options);
std::optional<std::filesystem::path> show_open_file_dialog(const FileDialogOptions& options);

}  // namespace brevora
