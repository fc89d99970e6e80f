#include "sync_statistics.h"

#include <charconv>
#include <utility>

#include "clock.h"
#include "settings.h"

namespace brevora {

std::string sync_status(const SyncResult& result) {
  if (!result.errors.empty()) return "error";
  if (result.conflicts_detected != 0) return "conflict";
  return "success";
}

namespace {

uint64_t stored_count(Connection& db, const char* key, bool& failed) {
  auto value = get_setting(db, key);
  if (!value) {
    failed = true;
    return 0;
  }
  if (!*value) return 0;
  const std::string& text = **value;
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return number;
}

}  // namespace

void write_sync_statistics(Connection& db, const SyncResult& result) {
  std::string status = sync_status(result);
  std::string now = std::to_string(unix_now());
  (void)set_setting(db, "last_sync_attempt_at", now);
  (void)set_setting(db, "last_sync_status", status);
  if (status == "success") (void)set_setting(db, "last_cloud_sync_at", now);
  bool failed = false;
  uint64_t syncs = stored_count(db, "sync_total_syncs", failed);
  uint64_t mappings = stored_count(db, "sync_total_mappings", failed);
  uint64_t conflicts = stored_count(db, "sync_total_conflicts", failed);
  uint64_t errors = stored_count(db, "sync_total_errors", failed);
  if (failed) return;
  const std::pair<const char*, uint64_t> values[] = {
      {"sync_total_syncs", syncs + (status == "success" ? 1 : 0)},
      {"sync_total_mappings", mappings + result.mappings_pushed},
      {"sync_total_conflicts", conflicts + result.conflicts_detected},
      {"sync_total_errors", errors + result.errors.size()},
      {"sync_last_mappings_count", result.mappings_pushed},
      {"sync_last_conflicts_count", result.conflicts_detected},
      {"sync_last_errors_count", result.errors.size()},
  };
  for (const auto& [key, value] : values)
    if (!set_setting(db, key, std::to_string(value))) return;
}

}  // namespace brevora
