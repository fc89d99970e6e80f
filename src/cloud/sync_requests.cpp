#include "sync_requests.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "auth.h"
#include "auth_token.h"
#include "cloud_context.h"
#include "cloud_sync.h"
#include "database.h"
#include "device_registration.h"
#include "logging.h"
#include "sync_error_advice.h"
#include "toast_queue.h"

namespace brevora {

using Clock = std::chrono::steady_clock;

std::string sync_error_toast_text(const Error& error) {
  SyncErrorInfo info = classify_sync_error(error);
  return info.title + "\n\n" + info.advice;
}

void background_sync_thread(std::string id_token, std::string user_id) {
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  Status initialized = initialize_firestore(manager, id_token, user_id);
  secure_clear(id_token);
  if (!initialized) return;
  (void)block_on_update_device_registration(manager);
  auto result = block_on_sync_mappings(manager);
  if (!result) {
    show_toast(sync_error_toast_text(result.error()), true);
  } else if (result->account_changed) {
    // The user signed out, or in to another account, while this run waited
    // or ran: nothing went wrong that they could act on.
    log_debug("Background sync: stopped, the signed-in account changed during the run");
  } else if (result->failure) {
    // Everything the run tried must have worked; tell the user what did not.
    show_toast(sync_error_toast_text(*result->failure), true);
  }
}

namespace {

// The background runs: one worker at most. A request while it works marks
// that one more run follows, however many requests come meanwhile.
struct BackgroundSyncs {
  std::mutex mutex;
  bool working = false;
  bool again = false;
};
BackgroundSyncs& background_syncs() {
  static BackgroundSyncs* syncs = new BackgroundSyncs;  // a worker may outlive main
  return *syncs;
}

// One run for the sign-in stored now, if there is a usable one.
void run_background_sync() {
  if (!ensure_valid_token()) return;
  std::string id_token, user_id;
  {
    auto lock = get_database().lock();
    auto token = load_auth_token(lock.connection());
    if (!token || !*token) return;
    id_token = (*token)->id_token;
    user_id = (*token)->uid;
  }
  background_sync_thread(std::move(id_token), std::move(user_id));
}

void background_sync_worker() {
  BackgroundSyncs& syncs = background_syncs();
  while (true) {
    // A run already under way (the sign-in's, the sign-out's) ends first;
    // the run that follows it answers every request made until it starts.
    while (!wait_for_running_syncs(Clock::now() + std::chrono::hours(1))) {
    }
    {
      std::lock_guard lock(syncs.mutex);
      syncs.again = false;
    }
    run_background_sync();
    std::lock_guard lock(syncs.mutex);
    if (!syncs.again) {
      syncs.working = false;
      return;
    }
  }
}

}  // namespace

void request_background_sync() {
  if (!ensure_valid_token()) return;
  {
    auto lock = get_database().lock();
    auto token = load_auth_token(lock.connection());
    if (!token || !*token) return;
  }
  BackgroundSyncs& syncs = background_syncs();
  bool queued = false;
  {
    std::lock_guard lock(syncs.mutex);
    queued = syncs.working;
    if (queued)
      syncs.again = true;
    else
      syncs.working = true;
  }
  log_debug(queued ? "Background sync: requested during a run; one more run follows it"
                   : "Background sync: requested; a run starts");
  if (queued) return;
  try {
    std::thread(background_sync_worker).detach();
  } catch (const std::exception&) {
    std::lock_guard lock(syncs.mutex);
    syncs.working = false;
  }
}

namespace {
struct SyncDebouncer {
  std::mutex mutex;
  std::optional<Clock::time_point> pending_since;
  bool pending = false;
};
SyncDebouncer& debouncer() {
  static SyncDebouncer instance;
  return instance;
}
}  // namespace

void flush_sync_debouncer() {
  {
    std::lock_guard guard(debouncer().mutex);
    debouncer().pending_since.reset();
    debouncer().pending = false;
  }
  request_background_sync();
}

}  // namespace brevora
