// The Import Triggers window: after the import command has read and counted
// a file, it asks whether to replace every existing trigger or to add to
// them, and what to do with a trigger that already exists. The window only
// records the answer in the shared state; the command does the import once
// the window has closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <imgui.h>

#include "result.h"
#include "window_host.h"

namespace brevora {

// Values of `mode`, `result` and the duplicate policies.
inline constexpr uint8_t kImportClearAll = 0;
inline constexpr uint8_t kImportIntoExisting = 1;
inline constexpr uint8_t kImportCancelled = 2;
inline constexpr uint8_t kImportDialogOpen = 3;
inline constexpr uint8_t kDuplicatesSkip = 0;
inline constexpr uint8_t kDuplicatesReplace = 1;

struct ImportDialogState {
  size_t to_import = 0;  // triggers read from the file
  size_t existing = 0;   // triggers in the database when the window opened
  uint8_t result = kImportDialogOpen;
  // The policy in force when "Import" was pressed; read only for result 1.
  uint8_t confirmed_duplicates = kDuplicatesReplace;
  uint8_t mode = kImportClearAll;
  uint8_t duplicates = kDuplicatesReplace;
};

// The state as the command and the window share it: the window holds the
// lock for a whole frame, the command once after the window has closed.
struct SharedImportDialogState {
  std::mutex mutex;
  ImportDialogState state;
};

std::shared_ptr<SharedImportDialogState> make_import_dialog_state(size_t to_import, size_t existing);

// The window's own state.
struct ImportDialogApp {
  std::shared_ptr<SharedImportDialogState> shared;
  uint8_t sized_for_mode = kImportClearAll;
};

// ---- What the window does, without a window ---------------------------------

// "Import": the chosen mode and duplicate policy become the answer together.
void press_import(ImportDialogState& state);
// "Cancel".
void press_cancel(ImportDialogState& state);
// Whether the window closes after this frame.
bool import_dialog_finished(const ImportDialogState& state);
// The inner size for a mode: taller while the duplicate choice is shown.
ImVec2 import_dialog_size(uint8_t mode);

std::string triggers_to_import_line(const ImportDialogState& state);
std::string existing_triggers_line(const ImportDialogState& state);
std::string clear_all_mode_label(const ImportDialogState& state);
std::string import_into_mode_label(const ImportDialogState& state);

inline constexpr const char* kImportDialogTitle = "Import Triggers";

// The window's placement and limits, as the import command opens it.
WindowOptions import_dialog_window_options();

// Runs the window to its close. Closing it by its frame leaves `result` at
// kImportDialogOpen. Error: "Failed to run import dialog" with the toolkit's
// error as cause.
Status run_import_dialog(const std::shared_ptr<SharedImportDialogState>& shared);

}  // namespace brevora
