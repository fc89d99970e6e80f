// The process-wide queue of sync conflicts waiting for the user's decision,
// the user's decisions, and the conflict log in the user's cloud collection
// "users/{uid}/apps/brevora/conflict_log".
//
// The queue holds at most one conflict per trigger and a bounded number in
// all; a trigger that has a decision waiting to be applied is not queued
// again. A conflict is logged once: its log document's id is derived from
// the two copies in conflict, so a later sync that meets the same conflict
// finds it already logged (in this process without asking the service).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_context.h"
#include "cloud_documents.h"
#include "firestore.h"
#include "mappings.h"
#include "result.h"

namespace brevora {

inline constexpr const char* kConflictLogCollection = "conflict_log";
inline constexpr size_t kMaxPendingConflicts = 500;
inline constexpr int64_t kConflictLogLifetimeSeconds = 2'592'000;  // 30 days

enum ConflictChoice : uint8_t { kUseLocal = 0, kUseCloud = 1, kKeepBoth = 2 };

struct ConflictDecision {
  std::string trigger;
  uint8_t choice = kUseLocal;
};

class ConflictQueue {
 public:
  static ConflictQueue& instance();

  bool has_pending_conflicts() const;
  size_t pending_conflict_count() const;
  // A conflict replaces a queued one of the same trigger; a trigger with a
  // decision is skipped; past the limit the oldest conflicts go.
  void add_conflicts(const std::vector<SyncConflict>& conflicts);
  // Moves the pending list out; the decisions stay.
  std::vector<SyncConflict> take_conflicts();
  std::optional<uint8_t> decision_for(std::string_view trigger) const;
  // Replaces any earlier decision for the trigger.
  void record_decision(std::string_view trigger, uint8_t choice);
  // Once the sync has applied a decision it is dropped.
  void forget_decision(std::string_view trigger);
  std::vector<ConflictDecision> decisions() const;
  void remove_conflicts(const std::unordered_set<std::string>& triggers);
  // Sign-out: nothing of the old account stays.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<SyncConflict> conflicts_;
  std::vector<ConflictDecision> decisions_;
};

// The process-wide queue.
bool has_pending_conflicts();
size_t pending_conflict_count();
void add_conflicts(const std::vector<SyncConflict>& conflicts);
std::vector<SyncConflict> take_conflicts();
std::optional<uint8_t> decision_for(std::string_view trigger);
void record_decision(std::string_view trigger, uint8_t choice);
void forget_decision(std::string_view trigger);
void remove_conflicts(const std::unordered_set<std::string>& triggers);
void clear_conflict_queue();

// ---- The conflict log -------------------------------------------------------------

// Who wrote the local copy, as the log shows it.
struct LocalDevice {
  std::string hardware_id;                 // empty when it cannot be read
  std::optional<std::string> device_name;  // COMPUTERNAME
};
LocalDevice this_device();

// How a logged conflict ended: resolved by the newer copy, or by the user.
enum class ConflictResolution : uint8_t { LastWriteWins, UserLocal, UserCloud, UserKeepBoth };
ConflictResolution resolution_for_choice(uint8_t choice);
std::string resolution_method(ConflictResolution resolution);

// The two copies of a conflict's trigger: the first local row, and the first
// cloud document whose trigger is it. Nothing when either is missing.
struct ConflictCopies {
  const StoredMapping* local = nullptr;
  const FirestoreDocument* cloud = nullptr;
};
ConflictCopies find_conflict_copies(const std::vector<StoredMapping>& local,
                                    const std::vector<FirestoreDocument>& cloud, std::string_view trigger);

// "conf_{%Y%m%d_%H%M%S of the newer copy}_{trigger, blanks as "_" and "/" as
// "_SLASH_", at most 200 bytes}_{16 hex digits}", the digits a digest of the
// trigger, both copies' own times and the resolution: the same conflict
// resolved the same way always gets the same id.
std::string conflict_log_id(const StoredMapping& local, const FirestoreDocument& cloud, ConflictResolution resolution);

// The log document as a plain record (conflict_id, trigger, occurred_at,
// resolution_method, auto_resolved, winning_version, losing_version,
// sync_session_id, expires_at).
nlohmann::json conflict_log_entry(const StoredMapping& local, const FirestoreDocument& cloud,
                                  ConflictResolution resolution, CloudTime now, const LocalDevice& device);

// Errors: "Firestore not initialized", "User ID not set", or the write's.
// Success without a write when a copy is missing or the entry is logged.
Status log_conflict(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                    const std::vector<FirestoreDocument>& cloud, const SyncConflict& conflict);
// Errors: "User ID not set", "Firestore not initialized", or the write's.
Status log_user_decision(CloudSyncManager& manager, const std::vector<StoredMapping>& local,
                         const std::vector<FirestoreDocument>& cloud, const SyncConflict& conflict, uint8_t choice);

// Forgets which entries this process has logged (tests).
void forget_logged_conflicts();

}  // namespace brevora
