// The window in which the user decides queued sync conflicts one at a time:
// the local and the cloud copy side by side, and "Use Local", "Use Cloud",
// "Keep Both" or "Cancel". Decisions go into the conflict queue; the next
// sync carries them out. The window itself touches neither the local table
// nor the cloud.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_documents.h"
#include "result.h"
#include "window_host.h"

namespace brevora {

inline constexpr const char* kConflictWindowTitle = "Resolve Sync Conflicts";
inline constexpr size_t kConflictPreviewBytes = 200;

// The window's state for its lifetime.
struct ConflictResolutionDialog {
  std::vector<SyncConflict> conflicts;               // as handed over; never changed
  std::unordered_map<std::string, uint8_t> choices;  // trigger -> 0 local, 1 cloud, 2 both
  size_t index = 0;                                  // the conflict on show
  bool done = false;
  // What has been written to the queue so far. A decision goes to the queue
  // once, when it is made: the sync drops a decision after carrying it out,
  // and writing it again on every frame would bring it back and let it
  // overrule a later local edit of the same trigger.
  std::unordered_map<std::string, uint8_t> recorded;
};

// The conflicts, no choices, the first conflict on show, not done.
ConflictResolutionDialog new_conflict_resolution_dialog(std::vector<SyncConflict> conflicts);

// ---- What the panel shows ---------------------------------------------------------

// "Conflict {index + 1} of {count}".
std::string conflict_heading(size_t index, size_t count);
// "Document: {trigger} ({conflict_type})".
std::string conflict_document_label(const SyncConflict& conflict);
// "Updated: %Y-%m-%d %H:%M:%S" in UTC, without fraction or zone.
std::string conflict_time_label(CloudTime time);

// A side's data as indented JSON (two spaces, keys in alphabetical order),
// cut to its first 200 bytes at a character boundary when longer.
struct ConflictPreview {
  std::string text;
  bool cut = false;  // "..." follows
};
ConflictPreview conflict_preview(const nlohmann::json& data);

// "Keep Both" is offered for trigger conflicts only.
bool offers_keep_both(const SyncConflict& conflict);

// ---- Reactions --------------------------------------------------------------------

enum class ConflictAction : uint8_t { None, UseLocal, UseCloud, KeepBoth, Cancel };

// A choice for the conflict on show moves on to the next one (done after
// the last); Cancel ends the window without a choice for it.
void apply_conflict_action(ConflictResolutionDialog& dialog, ConflictAction action);
// Writes the choices not yet in the queue (or changed since) to the queue.
void record_conflict_choices(ConflictResolutionDialog& dialog);
// Done, or past the last conflict (an empty list closes at once).
bool conflict_dialog_finished(const ConflictResolutionDialog& dialog);

// ---- The window -------------------------------------------------------------------

// One frame: the panel, the decisions to the queue, and the close request
// once finished.
void conflict_dialog_update(ConflictResolutionDialog& dialog, WindowContext& window);
// Applies the shared theme and returns the window's drawing object, which
// works on `dialog` (owned by the caller, outliving the window).
std::unique_ptr<WindowApp> conflict_dialog_app_creator(WindowContext& window, ConflictResolutionDialog& dialog);

// Runs the "Resolve Sync Conflicts" window on the calling (main) thread to
// its close; every choice is recorded in the conflict queue. Error: "Failed
// to run conflict resolution dialog" with the toolkit's error as cause.
Status run_conflict_resolution_window(std::vector<SyncConflict> conflicts);

}  // namespace brevora
