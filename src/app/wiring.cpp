/*
 * Installs the callbacks that join the subsystems, and adapts CloudSyncManager to the CloudSession
 * interface used by the account flows. Those flows receive open_program_cloud_session as a hook;
 * it builds a manager, initializes it with the given token and user id, and moves it into a
 * session that owns it from then on. Each session request then goes to a blocking call on that one
 * manager.
 */
#include "wiring.h"

#include <memory>
#include <utility>

#include "account_hooks.h"
#include "cloud_context.h"
#include "cloud_pull.h"
#include "cloud_sync.h"
#include "conflict_queue.h"
#include "database.h"
#include "firestore.h"
#include "hook.h"
#include "main_loop.h"
#include "menu_request.h"
#include "mod.h"
#include "program_links.h"
#include "sync_statistics.h"

namespace brevora {

namespace {

// Every request runs through the blocking bridges: the account's flows run
// on the main thread or on threads of their own, never inside a task.
class ProgramCloudSession final : public CloudSession {
 public:
  explicit ProgramCloudSession(CloudSyncManager manager) : manager_(std::move(manager)) {}

  Status pull_triggers() override {
    // Only success or failure is passed on; the pulled value itself is dropped.
    auto pulled = pull_cloud_mappings_blocking(manager_);
    if (!pulled) return std::move(pulled).error();
    return success();
  }

  Status update_device_registration() override { return block_on_update_device_registration(manager_); }

  Result<CloudSyncOutcome> sync_triggers(std::optional<std::chrono::steady_clock::time_point> wait_until) override {
    // Two layers: an empty optional means another sync was still busy, while a Result inside it
    // means this sync ran and either failed or has an outcome. Without a deadline the optional is
    // always filled, so busy can only come from the first branch.
    std::optional<Result<SyncResult>> synced;
    if (wait_until)
      synced = block_on_sync_mappings_unless_busy(manager_, *wait_until);
    else
      synced = block_on_sync_mappings(manager_);
    if (!synced) {
      CloudSyncOutcome busy;
      busy.busy = true;
      return busy;
    }
    if (!*synced) return std::move(*synced).error();
    return CloudSyncOutcome{.errors = std::move((*synced)->errors), .failure = std::move((*synced)->failure)};
  }

 private:
  CloudSyncManager manager_;
};

Result<std::unique_ptr<CloudSession>> open_program_cloud_session(std::string_view id_token, std::string_view user_id,
                                                                 TriggerReload reload) {
  CloudSyncManager manager = reload == TriggerReload::Yes ? CloudSyncManager::with_program_reload()
                                                          : CloudSyncManager::without_reload(get_database());
  // A session is handed out only after this succeeds, so its methods can count on an initialized
  // manager.
  if (auto ready = initialize_firestore(manager, id_token, user_id); !ready) return std::move(ready).error();
  return std::unique_ptr<CloudSession>(std::make_unique<ProgramCloudSession>(std::move(manager)));
}

}  // namespace

LastSyncRecord read_last_sync(Connection& db) { return {stored_sync_attempt(db), stored_sync_status(db)}; }

void wire_subsystems() {
  install_program_cloud_services({
      // A pull that changed the table must reach the typing engine's index.
      .on_triggers_changed = [] { reload_triggers(); },
  });
  wire_program_links();
  set_menu_rebuild_waker(wake_main_loop);
  // The hooks are gathered in a local object and installed together at the end, so no half-filled
  // set is ever installed from here.
  AccountHooks account;
  account.open_cloud_session = open_program_cloud_session;
  account.forget_sync_record = clear_synced_triggers;
  account.reset_sync_totals = reset_sync_statistics;
  account.forget_update_record = clear_update_record;
  account.clear_conflicts = clear_conflict_queue;
  account.request_sync = request_background_sync;
  set_account_hooks(std::move(account));
}

}  // namespace brevora
