// Runs the two-way sync on the profile's config.db against a fake Firestore
// (BREVORA_FIRESTORE_BASE) for the end-to-end tests; one JSON line on stdout.
//
//   sync_helper TOKEN UID signin                 store a sign-in for UID (expires in an hour)
//   sync_helper TOKEN UID sync [--real-pacing] [--runs N]
//                                                one run (or N in this one process); waits shortened
//                                                unless --real-pacing; "runs" holds every run's result
//   sync_helper TOKEN UID metadata ERROR...      update_sync_metadata with these error texts
//   sync_helper TOKEN UID background             background_sync_thread, the toast it shows
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_token.h"
#include "clock.h"
#include "cloud_sync.h"
#include "wiring.h"
#include "conflict_queue.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "json_report.h"
#include "settings.h"
#include "test_sign_in.h"
#include "toast.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

using json_report::failure;
using json_report::print;

SyncPacing fast_pacing() {
  SyncPacing pacing;
  pacing.write_gap = std::chrono::milliseconds(0);
  pacing.delete_gap = std::chrono::milliseconds(0);
  pacing.first_retry_wait = std::chrono::milliseconds(5);
  return pacing;
}

json skipped_json(const std::vector<SkippedTrigger>& skipped) {
  json list = json::array();
  for (const SkippedTrigger& s : skipped) list.push_back(json{{"trigger", s.trigger}, {"reason", s.reason}});
  return list;
}

json result_json(const SyncResult& r) {
  return json{{"ok", true},
              {"errors", r.errors},
              {"pushed", r.mappings_pushed},
              {"conflicts", r.conflicts_detected},
              {"cloud_count", r.cloud_count},
              {"local_count", r.local_count},
              {"pull_other", r.pull_other_count},
              {"pulled_new", r.pulled_new},
              {"cloud_deleted", r.cloud_deleted},
              {"local_deleted", r.local_deleted},
              {"status", sync_status(r)},
              {"skipped", skipped_json(r.skipped)},
              {"listing_complete", r.listing_complete},
              {"failure", r.failure ? json(r.failure->message()) : json()}};
}

// Every toast sent since the last call, taken off the channel (needs no display).
json queued_toasts() {
  json list = json::array();
  while (auto toast = take_queued_toast()) list.push_back(toast->message);
  return list;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    write_stderr_line("usage: sync_helper TOKEN UID COMMAND [ARGS]");
    return 2;
  }
  const std::string& token = args[1];
  const std::string& uid = args[2];
  const std::string& command = args[3];
  std::vector<std::string> rest(args.begin() + 4, args.end());
  if (command == "signin") {
    Status stored = store_test_sign_in({.id_token = token, .uid = uid});
    print(stored ? json{{"ok", true}} : failure(stored.error()));
    return 0;
  }
  register_toast_window_class(GetModuleHandleW(nullptr));
  init_toast_channel();
  if (command == "background") {
    background_sync_thread(token, uid);
    json toasts = queued_toasts();
    print(json{{"ok", true}, {"toasts", toasts}, {"toast", toasts.empty() ? json() : toasts.back()}});
    return 0;
  }
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (Status init = initialize_firestore(manager, token, uid); !init) {
    print(failure(init.error()));
    return 0;
  }
  bool real = false;
  int runs = 1;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--real-pacing") real = true;
    if (rest[i] == "--runs" && i + 1 < rest.size()) runs = std::stoi(rest[++i]);
  }
  SyncPacing pacing = real ? SyncPacing{} : fast_pacing();
  if (command == "sync") {
    json every = json::array();
    json out;
    for (int run = 0; run < runs; ++run) {
      auto result = block_on_sync_mappings(manager, pacing);
      if (!result) {
        print(failure(result.error()));
        return 0;
      }
      out = result_json(*result);
      json toasts = queued_toasts();
      out["toasts"] = toasts;
      out["toast"] = toasts.empty() ? json() : toasts.back();
      every.push_back(out);
    }
    out["runs"] = every;
    json queued = json::array();
    for (const SyncConflict& conflict : take_conflicts()) queued.push_back(conflict.trigger);
    out["queued"] = queued;  // the conflicts left waiting for the user after the last run
    print(out);
  } else if (command == "metadata") {
    SyncResult result;
    result.errors = rest;
    result.mappings_pushed = 2;
    Status written = block_on([&] { return update_sync_metadata(manager, result, fast_pacing()); });
    print(written ? json{{"ok", true}} : failure(written.error()));
  } else {
    write_stderr_line("unknown command " + command);
    return 2;
  }
  return 0;
}

}  // namespace

int main() {
  wire_subsystems();
  return run(process_arguments());
}
