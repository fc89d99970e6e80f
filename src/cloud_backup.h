// Backups of the triggers and switches in the user's cloud collection.
#pragma once

#include <optional>
#include <string>

#include "firestore.h"
#include "result.h"
#include "runtime.h"

namespace brevora {

// Writes a new backup document and prunes this device's oldest ones;
// returns the new backup's id.
Result<std::string> create_cloud_backup(CloudSyncManager& manager, std::optional<std::string> note = std::nullopt);

inline Result<std::string> create_cloud_backup_blocking(CloudSyncManager& manager,
                                                        std::optional<std::string> note = std::nullopt) {
  return block_on([&] { return create_cloud_backup(manager, note); });
}

}  // namespace brevora
