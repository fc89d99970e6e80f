/*
 * Turns the options into an OPENFILENAMEW, runs the common dialog and returns the buffer it filled
 * as a path. Both public functions go through run_file_dialog, whose `save` flag decides the
 * proposed name, the flags and which dialog opens.
 */
#include "file_dialog.h"

#include <windows.h>
#include <commdlg.h>

#include <vector>

#include "text.h"

namespace brevora {
namespace {

// "JSON files (*.json)\0*.json\0\0", as the common dialogs expect it.
std::wstring filter_spec(const FileDialogOptions& options) {
  std::wstring pattern = L"*." + to_wide(options.extension);
  std::wstring spec = to_wide(options.filter_name) + L" (" + pattern + L")";
  // The nulls are pushed one by one because appending the literal L"\0" would add nothing: it
  // reads as an empty string.
  spec.push_back(L'\0');
  spec += pattern;
  spec.push_back(L'\0');
  spec.push_back(L'\0');
  return spec;
}

std::optional<std::filesystem::path> run_file_dialog(const FileDialogOptions& options, bool save) {
  // These strings need names of their own: the dialog structure keeps only pointers into them
  // until the call returns.
  std::wstring filter = filter_spec(options);
  std::wstring title = to_wide(options.title);
  std::wstring extension = to_wide(options.extension);
  std::vector<wchar_t> buffer(32'768, L'\0');
  if (save && !options.proposed_name.empty()) {
    std::wstring proposed = to_wide(options.proposed_name);
    // copy writes no terminator; stopping one short keeps the buffer's last zero.
    proposed.copy(buffer.data(), buffer.size() - 1);
  }

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.lpstrFilter = filter.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = static_cast<DWORD>(buffer.size());
  dialog.lpstrTitle = title.c_str();
  dialog.lpstrDefExt = extension.c_str();
  dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
  if (save) {
    dialog.Flags |= OFN_OVERWRITEPROMPT;
    if (!GetSaveFileNameW(&dialog)) return std::nullopt;
  } else {
    dialog.Flags |= OFN_FILEMUSTEXIST;
    if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  }
  return std::filesystem::path(buffer.data());
}

}  // namespace

std::optional<std::filesystem::path> show_save_file_dialog(const FileDialogOptions& options) {
  return run_file_dialog(options, true);
}

std::optional<std::filesystem::path> show_open_file_dialog(const FileDialogOptions& options) {
  return run_file_dialog(options, false);
}

}  // namespace brevora
