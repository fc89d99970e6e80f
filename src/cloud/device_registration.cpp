/*
 * Reads the sign-in token and two switches from the database in one locked step, adds the hardware
 * id, host name and app version, and hands them to register_device. The first step that fails ends
 * the run, and its error is returned.
 */
#include "device_registration.h"

#include <optional>
#include <string>

#include "app_version.h"
#include "auth.h"
#include "auth_token.h"
#include "hardware_id.h"
#include "settings.h"
#include "text.h"
#include "win32.h"

namespace brevora {

namespace {

// A setting that yields no value counts as on; a stored one is on only when it is exactly "true",
// so "1" reads as off.
bool switch_on(Connection& db, const char* key) {
  auto value = get_setting(db, key);
  if (!value || !*value) return true;
  return **value == "true";
}

std::optional<std::string> host_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = get_env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

Status update_device_registration(CloudSyncManager& manager) {
  DeviceSettings settings;
  std::string id_token;
  {
    // The enclosing block releases this lock before register_device runs, so the database is not
    // held during that call.
    auto lock = manager.database.lock();
    auto token = load_auth_token(lock.connection());
    if (!token) return std::move(token).error().wrap("Failed to get auth token");
    if (!*token) return Error("No auth token available");
    settings.enabled = switch_on(lock.connection(), kEnabledSetting);
    settings.show_popup = switch_on(lock.connection(), kShowPopupSetting);
    id_token = (*token)->id_token;
  }
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  settings.hostname = host_name();
  settings.cloud_sync_enabled = true;
  auto registered = register_device(id_token, *hardware_id, kAppVersion, settings);
  secure_clear(id_token);
  if (!registered) return std::move(registered).error();
  return success();
}

}  // namespace brevora
