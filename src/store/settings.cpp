/*
 * Reads, writes or deletes one key's row per call through a prepared statement, with key and value
 * bound as parameters so that quotes in them cannot alter the SQL.
 */
#include "settings.h"

#include "clock.h"

namespace brevora {

Result<std::optional<std::string>> get_setting(Connection& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt) return std::move(stmt).error().wrap("Failed to prepare setting query");
  if (auto s = stmt->bind_text(1, key); !s) return std::move(s).error().wrap("Failed to execute setting query");
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // No row gives an empty optional inside a successful result, so a caller can tell a missing key
  // from a failed query and from a stored empty text.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

Status set_setting(Connection& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)");
  if (!stmt) return std::move(stmt).error().wrap("Failed to set setting");
  Status bound = stmt->bind_text(1, key);
  // Each step runs only if the one before succeeded, so the first error is kept and a half-bound
  // row is never written.
  if (bound) bound = stmt->bind_text(2, value);
  if (bound) bound = stmt->bind_int64(3, unix_now());
  if (bound) bound = stmt->run();
  if (!bound) return std::move(bound).error().wrap("Failed to set setting");
  return success();
}

Status delete_setting(Connection& db, std::string_view key) {
  auto stmt = db.prepare("DELETE FROM settings WHERE key = ?");
  if (!stmt) return std::move(stmt).error();
  if (Status bound = stmt->bind_text(1, key); !bound) return bound;
  return stmt->run();
}

}  // namespace brevora
