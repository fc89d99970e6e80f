/*
 * Checks an entered PIN by hashing it again with the salt stored beside the old hash and comparing
 * the two results. Each public function locks the handle and works on the connection it yields.
 * Reading the row, hashing and comparing are separate steps, and a failure in either of the first
 * two comes back as an error.
 */
#include "pin_service.h"

#include <sqlite3.h>

#include "encryption.h"
#include "text.h"

namespace brevora {
namespace {

struct StoredPin {
  Bytes hash;
  Bytes salt;
};

Result<StoredPin> read_stored_pin(Connection& db) {
  const char* const context = "Failed to get PIN data";
  auto stmt = db.prepare("SELECT pin_hash, salt FROM pin_auth LIMIT 1");
  if (!stmt) return std::move(stmt).error().wrap(context);
  auto row = stmt->step();
  if (!row) return std::move(row).error().wrap(context);
  if (!*row) return Error(context, Error("No PIN is stored"));
  // Tested before reading, since SQLite would turn text or a number into bytes and a damaged row
  // would then look like a wrong PIN.
  if (stmt->column_type(0) != SQLITE_BLOB || stmt->column_type(1) != SQLITE_BLOB)
    return Error(context, Error("The stored PIN hash and salt are not byte strings"));
  return StoredPin{stmt->column_blob(0), stmt->column_blob(1)};
}

// Time independent of where the first difference lies, so the comparison
// reveals nothing about the stored hash.
bool same_bytes(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  // Differing bits pile up and are never cleared: 0x41 against 0x43 leaves 0x02, whatever the
  // later bytes hold.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

Result<bool> is_pin_set(const DatabaseHandle& database) {
  auto db = database.lock();
  return pin_exists(*db);
}

Status set_pin(const DatabaseHandle& database, std::string_view pin) {
  auto db = database.lock();
  return store_pin(*db, pin);
}

Result<bool> verify_pin(const DatabaseHandle& database, std::string_view pin) {
  auto db = database.lock();
  auto stored = read_stored_pin(*db);
  if (!stored) return std::move(stored).error();
  auto computed = hash_pin(pin, stored->salt);
  if (!computed) return std::move(computed).error();
  bool matches = same_bytes(*computed, stored->hash);
  // Wiped only after the comparison, which still needs the bytes.
  secure_clear(*computed);
  return matches;
}

}  // namespace brevora
