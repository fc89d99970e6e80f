// Placeholder until cloud backups land.
#include "cloud_backup.h"

namespace brevora {

Result<std::string> create_cloud_backup(CloudSyncManager&, std::optional<std::string>) {
  return Error("Cloud backup is not available in this build");
}

}  // namespace brevora
