// String values under text keys in the settings table. The caller holds the
// database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "result.h"
#include "settings_keys.h"

namespace brevora {

Result<std::optional<std::string>> get_setting(Connection& db, std::string_view key);
Status set_setting(Connection& db, std::string_view key, std::string_view value);
// Removes the key's row; a missing key is no error.
Status delete_setting(Connection& db, std::string_view key);

// Readers of flags take exactly "true" as set.
inline bool is_true(const std::optional<std::string>& value) { return value && *value == "true"; }

}  // namespace brevora
