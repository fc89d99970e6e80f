// The PIN that guards sensitive triggers: whether one is set, setting it and
// checking an entered one. Only a salted PBKDF2 hash is ever stored (one row
// of pin_auth). A verified PIN is not remembered: every check stands alone.
//
// Each call holds the database lock for its whole duration, hashing
// included, so other users of the database wait for the 100,000 rounds.
// Length and confirmation rules belong to the windows that ask for a PIN;
// any text is accepted here.
#pragma once

#include <string_view>

#include "database.h"
#include "result.h"

namespace brevora {

Result<bool> is_pin_set(const DatabaseHandle& database);
// Replaces the stored PIN (fresh salt).
Status set_pin(const DatabaseHandle& database, std::string_view pin);
// True when `pin` is the stored PIN. A wrong PIN is false, not an error.
// Error "Failed to get PIN data" when no PIN is stored or its row is not two
// byte strings.
Result<bool> verify_pin(const DatabaseHandle& database, std::string_view pin);

}  // namespace brevora
