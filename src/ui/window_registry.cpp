/*
 * Keeps one entry for each GUI window and answers which are open. The public methods take the
 * mutex, then work on the map directly or through the `_locked` helpers, which expect the caller
 * to hold it because the mutex is not recursive. A caller registers a kind, keeps the id it gets
 * back and unregisters with that id. An atomic flag mirrors whether any entry is open, and the
 * free functions forward to one shared instance.
 */
#include "window_registry.h"

#include <algorithm>

namespace brevora {

std::string_view window_kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::TriggersEditor:
      return "TriggersEditor";
    case WindowKind::About:
      return "About";
    case WindowKind::PinSetup:
      return "PinSetup";
    case WindowKind::PinVerification:
      return "PinVerification";
    case WindowKind::ConflictResolution:
      return "ConflictResolution";
    case WindowKind::FirstRunNotification:
      return "FirstRunNotification";
    case WindowKind::AuthDialog:
      return "AuthDialog";
    case WindowKind::CloudBackupDialog:
      return "CloudBackupDialog";
    case WindowKind::PinManagement:
      return "PinManagement";
    case WindowKind::ImportDialog:
      return "ImportDialog";
    case WindowKind::ConfigOperationInProgress:
      return "ConfigOperationInProgress";
  }
  return "Unknown";
}

// Needs mutex_ held. The first id is 1, the next 2; closing a window does not give its number
// back.
uint32_t WindowRegistry::insert_locked(WindowKind kind) {
  const uint32_t id = next_id_++;
  entries_[id] = WindowEntry{id, kind, true};
  any_open_.exchange(true);
  return id;
}

// Closed entries stay in the map, so a match on the kind alone would report windows that are long
// gone.
bool WindowRegistry::is_open_locked(WindowKind kind) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [kind](const auto& item) { return item.second.open && item.second.kind == kind; });
}

// The check and the insertion share one lock, so two threads cannot both register the same kind.
std::optional<uint32_t> WindowRegistry::register_window(WindowKind kind) {
  std::lock_guard lock(mutex_);
  if (is_open_locked(kind)) return std::nullopt;
  return insert_locked(kind);
}

uint32_t WindowRegistry::insert_window_entry(WindowKind kind) {
  std::lock_guard lock(mutex_);
  return insert_locked(kind);
}

// An unknown or already closed id changes no entry. The flag drops only when no open entry is
// left: with two windows open, closing one leaves it set.
void WindowRegistry::unregister_window(uint32_t id) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.open = false;
  const bool still_open =
      std::any_of(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.open; });
  if (!still_open) any_open_.exchange(false);
}

bool WindowRegistry::is_window_open(WindowKind kind) const {
  std::lock_guard lock(mutex_);
  return is_open_locked(kind);
}

std::size_t WindowRegistry::count_open_windows() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.open; }));
}

// The map is ordered by key, so the ids come out ascending, oldest window first.
std::vector<uint32_t> WindowRegistry::list_open_window_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> ids;
  for (const auto& [id, entry] : entries_)
    if (entry.open) ids.push_back(id);
  return ids;
}

// Answers for closed windows too, as their entries remain.
std::optional<WindowKind> WindowRegistry::kind_of(uint32_t id) const {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(id); found != entries_.end()) return found->second.kind;
  return std::nullopt;
}

// Changes the bookkeeping only; no native window is touched here.
void WindowRegistry::close_all_windows() {
  std::lock_guard lock(mutex_);
  for (auto& item : entries_) item.second.open = false;
  any_open_.exchange(false);
}

WindowRegistry& window_registry() {
  static WindowRegistry registry;
  return registry;
}

std::optional<uint32_t> register_window(WindowKind kind) { return window_registry().register_window(kind); }
uint32_t insert_window_entry(WindowKind kind) { return window_registry().insert_window_entry(kind); }
void unregister_window(uint32_t id) { window_registry().unregister_window(id); }
bool is_window_open(WindowKind kind) { return window_registry().is_window_open(kind); }
std::size_t count_open_windows() { return window_registry().count_open_windows(); }
std::vector<uint32_t> list_open_window_ids() { return window_registry().list_open_window_ids(); }
void close_all_windows() { window_registry().close_all_windows(); }
bool any_window_open() { return window_registry().any_window_open(); }

}  // namespace brevora
