// The orderly end of the process after the main loop: open windows are
// forgotten, the hook and the overlay go, a signed-in user gets a last device
// update, sync and, when due, an automatic cloud backup, all within one time
// limit; then password detection, the tray icon and the single-instance
// mutex go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main_loop.h"
#include "result.h"
#include "tray.h"
#include "win32.h"
#include "window_registry.h"

namespace brevora {

// The error of UnhookWindowsHookEx, or success.
Status shut_down_application(LoopEndReason reason, TrayState& tray, UniqueHandle& single_instance_mutex);

// "TriggersEditor(7)" for every id that has an entry.
std::vector<std::string> collect_open_window_kinds(const WindowRegistry& registry, const std::vector<uint32_t>& ids);

// Whether the automatic backup at exit is due, from the stored
// `last_cloud_backup_at` (nothing or empty: never made).
struct BackupDecision {
  enum class Kind { Skip, FirstBackup, Due, NotDue };
  Kind kind = Kind::Skip;
  int64_t days = 0;  // Due and NotDue
};
BackupDecision automatic_backup_decision(const std::optional<std::string>& last_backup_at, int64_t now);

}  // namespace brevora
