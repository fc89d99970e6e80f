/*
 * Reads the registry's MachineGuid, refuses it when it is not valid UTF-16, and returns it trimmed
 * as UTF-8; both failures carry the same leading message.
 */
#include "hardware_id.h"

#include "text.h"
#include "win32.h"

namespace brevora {

Result<std::string> generate_hardware_id() {
  auto value = read_registry_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  if (!value) return std::move(value).error().wrap("Failed to generate hardware ID");
  auto utf8 = to_utf8_strict(*value);
  if (!utf8) return Error("Failed to generate hardware ID", Error(windows_error_message(ERROR_NO_UNICODE_TRANSLATION)));
  return trim(*utf8);
}

}  // namespace brevora
