/*
 * Holds the process's one set of account hooks and forwards each request to the matching hook.
 * Every forwarder takes its hook from a copy of the set, so the function it calls stays alive even
 * if other hooks are installed meanwhile.
 */
#include "account_hooks.h"

#include <utility>

#include "installed.h"

namespace brevora {

namespace {
Installed<AccountHooks> g_hooks;
}  // namespace

void set_account_hooks(AccountHooks hooks) { g_hooks.install(std::move(hooks)); }

AccountHooks account_hooks() { return g_hooks.get(); }

Result<std::unique_ptr<CloudSession>> open_cloud_session(std::string_view id_token, std::string_view user_id,
                                                         TriggerReload reload) {
  auto open = account_hooks().open_cloud_session;
  if (!open) return Error("Cloud sync is not available");
  return open(id_token, user_id, reload);
}

Status forget_sync_record(Connection& db) {
  auto forget = account_hooks().forget_sync_record;
  // A missing hook counts as done rather than failed, so a caller that checks the Status carries
  // on.
  return forget ? forget(db) : success();
}

Status reset_sync_totals(Connection& db) {
  auto reset = account_hooks().reset_sync_totals;
  return reset ? reset(db) : success();
}

Status forget_update_record(Connection& db) {
  auto forget = account_hooks().forget_update_record;
  return forget ? forget(db) : success();
}

void clear_queued_conflicts() {
  if (auto clear = account_hooks().clear_conflicts) clear();
}

void request_cloud_sync() {
  if (auto request = account_hooks().request_sync) request();
}

}  // namespace brevora
