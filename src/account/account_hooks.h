// What signing in and out does beyond the account: pulling and syncing the
// triggers with the cloud, forgetting at sign-out the sync record, the
// sync's totals, the updater's record and the queued conflicts, asking for
// a background sync. The settings those keep are theirs: sign-out asks
// them rather than writing their keys. Those subsystems are not below this
// one, so the program gives these hooks once at start-up
// (wire_subsystems in app/wiring.h); test programs that run these flows call
// the same function. A hook left unset does nothing: no cloud session opens
// (the pull after a sign-in is skipped and sign-out's final sync reports
// that it could not run), nothing is forgotten or reset, no sync is requested.
// The account's clock is given here too; unset, it is the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "result.h"

namespace brevora {

// What a two-way sync left undone, as the account's flows report it.
struct CloudSyncOutcome {
  std::vector<std::string> errors;
  std::optional<Error> failure;  // the run's first failure
  bool busy = false;             // another run held on past the wait's limit: nothing was done
};

// The cloud as one signed-in user's flows use it.
class CloudSession {
 public:
  virtual ~CloudSession() = default;
  // Brings the cloud's triggers into the local table.
  virtual Status pull_triggers() = 0;
  // Sends this device's registration with the current switches.
  virtual Status update_device_registration() = 0;
  // One two-way sync; what went wrong inside the run is in the outcome.
  // Only one run goes at a time in the process: with `wait_until`, a run
  // under way is waited for until then at most (the outcome is `busy`).
  virtual Result<CloudSyncOutcome> sync_triggers(std::optional<std::chrono::steady_clock::time_point> wait_until) = 0;
};

// Whether the typing engine reloads its triggers when a pull changed them.
enum class TriggerReload : bool { No, Yes };

struct AccountHooks {
  // Creates the cloud client for the user; makes no request.
  std::function<Result<std::unique_ptr<CloudSession>>(std::string_view id_token, std::string_view user_id,
                                                      TriggerReload reload)>
      open_cloud_session;
  // Sign-out's reset, inside its savepoint: the record of the last sync,
  // the sync's times and totals, the updater's record. Each error says
  // which setting failed.
  std::function<Status(Connection& db)> forget_sync_record;
  std::function<Status(Connection& db)> reset_sync_totals;
  std::function<Status(Connection& db)> forget_update_record;
  // After sign-out's reset: the queued conflicts and the user's decisions.
  std::function<void()> clear_conflicts;
  // One background sync when a usable sign-in is stored; returns at once.
  std::function<void()> request_sync;
  // The account code's "now" in Unix seconds (auth_now). Test programs fix
  // it to try the 300 s and 30-day rules at their boundaries.
  std::function<int64_t()> now;
};

void set_account_hooks(AccountHooks hooks);
// A copy of the hooks given, for the calling flow.
AccountHooks account_hooks();

// The hooks' callers. Unset, open_cloud_session fails with "Cloud sync is
// not available" and the others do nothing.
Result<std::unique_ptr<CloudSession>> open_cloud_session(std::string_view id_token, std::string_view user_id,
                                                         TriggerReload reload);
Status forget_sync_record(Connection& db);
Status reset_sync_totals(Connection& db);
Status forget_update_record(Connection& db);
void clear_queued_conflicts();
void request_cloud_sync();

}  // namespace brevora
