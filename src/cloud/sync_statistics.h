// What one sync run did, and the counts of every run that the settings keep
// for the account window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud_documents.h"
#include "database.h"
#include "result.h"

namespace brevora {

struct SyncResult {
  std::vector<std::string> errors;
  uint64_t mappings_pushed = 0;
  uint64_t conflicts_detected = 0;
  uint64_t cloud_count = 0;
  uint64_t local_count = 0;
  uint64_t pull_other_count = 0;
  uint64_t pulled_new = 0;              // cloud triggers this device had not seen, added locally
  uint64_t cloud_deleted = 0;           // cloud documents of triggers deleted here since the last sync
  uint64_t local_deleted = 0;           // local rows of triggers another device deleted
  std::vector<SkippedTrigger> skipped;  // local triggers the cloud cannot hold under their id
  bool listing_complete = true;         // false: the run deleted nothing on this device
  std::optional<Error> failure;         // the first failure, for the error toast's advice
  // The stored sign-in is another account's, or none, by now: the run
  // stopped and recorded nothing. No failure to show: the user signed out
  // or in again.
  bool account_changed = false;
};

// "error" when the run collected errors, else "conflict" with conflicts, else "success".
std::string sync_status(const SyncResult& result);

// The run's time and status, and its counts added to the totals, in one
// commit (nested in the caller's transaction, if any). Totals that cannot be
// read are left alone rather than started again from zero.
void write_sync_statistics(Connection& db, const SyncResult& result);

// The last run's time and status as stored; nothing where a text is missing
// or cannot be read.
std::optional<std::string> stored_sync_attempt(Connection& db);
std::optional<std::string> stored_sync_status(Connection& db);

// What sign-out's reset clears of the sync's bookkeeping (the caller holds
// the lock): the time of the last clean sync and of the last backup, the
// totals of syncs and of conflicts, in that order; the other counters and
// the last run's time and status stay. The first failure stops it, named
// for its setting.
Status reset_sync_statistics(Connection& db);

}  // namespace brevora
