// Placeholder until the conflict window lands.
#include "conflict_resolution_dialog.h"

namespace brevora {

Status run_conflict_resolution_window(std::vector<SyncConflict>) {
  return Error("Conflict resolution window is not available in this build");
}

}  // namespace brevora
