// Which GUI windows are open, by kind. Every window runs to completion on the
// main thread; the registry lets a second copy be refused, lets the tray grey
// itself out while anything is open and lets shutdown forget what is left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brevora {

enum class WindowKind : uint8_t {
  TriggersEditor = 0,
  About = 1,
  PinSetup = 2,
  PinVerification = 3,
  ConflictResolution = 4,
  FirstRunNotification = 5,
  AuthDialog = 6,
  CloudBackupDialog = 7,
  PinManagement = 8,
  ImportDialog = 9,
  ConfigOperationInProgress = 10,
};

// The kind's name as log lines write it ("TriggersEditor").
std::string_view window_kind_name(WindowKind kind);

struct WindowEntry {
  uint32_t id = 0;
  WindowKind kind = WindowKind::TriggersEditor;
  bool open = false;
};

// Entries are never removed, only closed, so ids are never reused within a
// process. `any_open` is written only under the lock and read without it.
class WindowRegistry {
 public:
  std::optional<uint32_t> register_window(WindowKind kind);
  // Records a window without asking whether one of its kind is open.
  uint32_t insert_window_entry(WindowKind kind);
  void unregister_window(uint32_t id);
  bool is_window_open(WindowKind kind) const;
  std::size_t count_open_windows() const;
  std::vector<uint32_t> list_open_window_ids() const;
  std::optional<WindowKind> kind_of(uint32_t id) const;
  void close_all_windows();
  bool any_window_open() const { return any_open_.load(); }

 private:
  uint32_t insert_locked(WindowKind kind);
  bool is_open_locked(WindowKind kind) const;

  mutable std::mutex mutex_;
  std::map<uint32_t, WindowEntry> entries_;
  uint32_t next_id_ = 1;
  std::atomic<bool> any_open_{false};
};

// The process-wide registry, created on first use.
WindowRegistry& window_registry();

std::optional<uint32_t> register_window(WindowKind kind);
uint32_t insert_window_entry(WindowKind kind);
void unregister_window(uint32_t id);
bool is_window_open(WindowKind kind);
std::size_t count_open_windows();
std::vector<uint32_t> list_open_window_ids();
void close_all_windows();
// A lock-free read for the tray and the main loop.
bool any_window_open();

}  // namespace brevora
