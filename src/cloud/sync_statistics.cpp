/*
 * Turns one run's result into a status word and stored counters, and reads back or resets part of
 * them. The write path runs inside a savepoint: time and status go in first, then the old totals
 * are read, and the sums are written only if all of those reads worked. Totals grow by the run's
 * counts, while the "last" counters are overwritten. No state is held between calls; everything
 * lives in the settings behind the caller's connection.
 */
#include "sync_statistics.h"

#include <charconv>
#include <utility>

#include "clock.h"
#include "settings.h"

namespace brevora {

std::string sync_status(const SyncResult& result) {
  // Errors outrank conflicts: a run with one error and three conflicts is an "error", and the
  // conflicts show only in the counters.
  if (!result.errors.empty()) return "error";
  if (result.conflicts_detected != 0) return "conflict";
  return "success";
}

namespace {

// Sets `failed` only when the read itself fails and never clears it, so one flag can cover several
// calls. A missing setting or malformed text counts as 0 without setting it.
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
  // from_chars stops at the first non-digit without an error, so the end check is what turns "12x"
  // into 0; a number too large for 64 bits comes back as an error code.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return number;
}

void write_statistics_rows(Connection& db, const SyncResult& result) {
  std::string status = sync_status(result);
  std::string now = std::to_string(unix_now());
  (void)set_setting(db, kLastSyncAttemptSetting, now);
  (void)set_setting(db, kLastSyncStatusSetting, status);
  // After an error or a conflict this keeps the time of the earlier successful run, while the
  // attempt time above has moved on.
  if (status == "success") (void)set_setting(db, kLastCloudSyncSetting, now);
  bool failed = false;
  uint64_t syncs = stored_count(db, kSyncTotalSyncsSetting, failed);
  uint64_t mappings = stored_count(db, kSyncTotalMappingsSetting, failed);
  uint64_t conflicts = stored_count(db, kSyncTotalConflictsSetting, failed);
  uint64_t errors = stored_count(db, kSyncTotalErrorsSetting, failed);
  // One failed read leaves all the counters below as they were, the "last" ones included.
  if (failed) return;
  const std::pair<const char*, uint64_t> values[] = {
      {kSyncTotalSyncsSetting, syncs + (status == "success" ? 1 : 0)},
      {kSyncTotalMappingsSetting, mappings + result.mappings_pushed},
      {kSyncTotalConflictsSetting, conflicts + result.conflicts_detected},
      {kSyncTotalErrorsSetting, errors + result.errors.size()},
      {kSyncLastMappingsSetting, result.mappings_pushed},
      {kSyncLastConflictsSetting, result.conflicts_detected},
      {kSyncLastErrorsSetting, result.errors.size()},
  };
  for (const auto& [key, value] : values)
    if (!set_setting(db, key, std::to_string(value))) return;
}

}  // namespace

// One commit for the nine or ten settings instead of one each: every commit
// waits for the disk (a full sync of the journal), and these are written at
// the end of every run. What the steps before a failed one wrote is kept, as
// before.
void write_sync_statistics(Connection& db, const SyncResult& result) {
  auto savepoint = Savepoint::begin(db);
  write_statistics_rows(db, result);
  if (savepoint) (void)savepoint->release();
}

namespace {

// A failed read and a missing setting both come back as nothing, so callers cannot tell them
// apart.
std::optional<std::string> stored_text(Connection& db, const char* key) {
  auto value = get_setting(db, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<std::string> stored_sync_attempt(Connection& db) { return stored_text(db, kLastSyncAttemptSetting); }

std::optional<std::string> stored_sync_status(Connection& db) { return stored_text(db, kLastSyncStatusSetting); }

Status reset_sync_statistics(Connection& db) {
  const struct {
    const char* key;
    const char* value;
    const char* failure;
  } reset[] = {
      {kLastCloudSyncSetting, "", "Failed to clear last sync time"},
      {kLastCloudBackupSetting, "", "Failed to clear last backup time"},
      {kSyncTotalSyncsSetting, "0", "Failed to reset sync count"},
      {kSyncTotalConflictsSetting, "0", "Failed to reset conflict count"},
  };
  for (const auto& step : reset)
    if (Status done = set_setting(db, step.key, step.value); !done) return Error(step.failure, std::move(done).error());
  return success();
}

}  // namespace brevora
