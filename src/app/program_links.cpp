#include "program_links.h"

#include <optional>
#include <string>

#include "auth.h"
#include "auth_token.h"
#include "cloud_links.h"
#include "cloud_pull.h"
#include "cloud_sync.h"
#include "firestore.h"
#include "hook.h"
#include "logging.h"
#include "main_loop.h"
#include "mod.h"
#include "runtime.h"
#include "text.h"

namespace brevora {
namespace {

struct SignIn {
  SecretString id_token;
  std::string uid;
};

// A stored sign-in that has not expired; nothing for an unreadable, absent
// or expired record.
std::optional<SignIn> usable_sign_in(const DatabaseHandle& db) {
  auto lock = db.lock();
  auto token = load_auth_token(*lock);
  if (!token || !*token || is_expired(**token)) return std::nullopt;
  return SignIn{SecretString(std::move((*token)->id_token)), (*token)->uid};
}

void request_exit_from_updater() {
  shutdown_requested.exchange(true);
  wake_main_loop();
}

}  // namespace

bool pull_cloud_triggers_for_editor(const DatabaseHandle& db) {
  std::optional<SignIn> sign_in = usable_sign_in(db);
  if (!sign_in) return false;
  CloudSyncManager manager = CloudSyncManager::without_reload(db);
  if (!initialize_firestore(manager, sign_in->id_token.str(), sign_in->uid)) return false;
  // The pull waits on the network from the main thread; meanwhile the
  // thread goes on serving its messages, so the editor's window and the
  // tray stay responsive.
  ServeMessagesWhileWaiting serving;
  auto pulled = pull_cloud_mappings_blocking(manager);
  if (!pulled) log_debug("Editor cloud pull failed: " + pulled.error().full_message());
  return pulled.ok();
}

void wire_program_links() {
  set_enabled_sync_request(request_background_sync);
  set_window_cloud_links({pull_cloud_triggers_for_editor, request_background_sync, flush_sync_debouncer});
  set_update_exit_request(request_exit_from_updater);
}

}  // namespace brevora
