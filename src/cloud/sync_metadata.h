// This device's sync record in the cloud (sync_metadata/{hardware id}):
// when it last synced, how it went, and its running totals.
#pragma once

#include "cloud_context.h"
#include "result.h"
#include "sync_pacing.h"
#include "sync_statistics.h"

namespace brevora {

inline constexpr const char* kSyncMetadataCollection = "sync_metadata";

// Reads this device's sync record, derives the new one from it and the run,
// and writes it whole. Only the opening checks and the write can fail.
Status update_sync_metadata(CloudSyncManager& manager, const SyncResult& result, const SyncPacing& pacing = {});

}  // namespace brevora
