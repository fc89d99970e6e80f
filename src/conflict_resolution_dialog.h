// The window in which the user decides queued sync conflicts one at a time.
#pragma once

#include <vector>

#include "cloud_documents.h"
#include "result.h"

namespace brevora {

// Runs the "Resolve Sync Conflicts" window on the calling (main) thread to
// its close; every choice is recorded in the conflict queue.
Status run_conflict_resolution_window(std::vector<SyncConflict> conflicts);

}  // namespace brevora
