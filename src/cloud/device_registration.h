// The device's registration with the account service, sent with the
// switches as they stand so other devices and the service see them.
#pragma once

#include "cloud_context.h"
#include "result.h"
#include "runtime.h"

namespace brevora {

// Sends the device registration with the current switches.
// Errors: "Failed to get auth token" (cause), "No auth token available",
// the hardware id's and register_device's own.
Status update_device_registration(CloudSyncManager& manager);
inline Status block_on_update_device_registration(CloudSyncManager& manager) {
  return block_on([&] { return update_device_registration(manager); });
}

}  // namespace brevora
