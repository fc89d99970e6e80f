// Queues the conflicts between the profile's config.db and a fake Firestore
// (BREVORA_FIRESTORE_BASE), runs the conflict window on them, then one sync
// in the same process, so the decisions made in the window reach the sync
// through the real queue. One JSON line per step on stdout:
//
//   conflict_window_helper TOKEN UID resolve
//     {"step":"queued","conflicts":[{"trigger","local","cloud"}...]}
//     {"step":"window","ok":true|false,"error":...,"decisions":[[trigger,choice]...],"pending":n}
//     {"step":"synced","ok":...,"errors":[...],"decisions":[...]}
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_documents.h"
#include "cloud_sync.h"
#include "wiring.h"
#include "conflict_queue.h"
#include "conflict_resolution_dialog.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "json_report.h"
#include "mappings.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

using json_report::print;

json decisions_json() {
  json out = json::array();
  for (const ConflictDecision& d : ConflictQueue::instance().decisions())
    out.push_back(json::array({d.trigger, d.choice}));
  return out;
}

int fail(const std::string& step, const Error& error) {
  print(json{{"step", step}, {"ok", false}, {"error", error.full_message()}});
  return 0;
}

int resolve(const std::string& token, const std::string& uid) {
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (Status init = initialize_firestore(manager, token, uid); !init) return fail("queued", init.error());

  auto cloud = list_documents(*manager.firestore, user_collection_path(uid, kMappingsCollection));
  if (!cloud) return fail("queued", cloud.error());
  auto local = list_mappings(*get_database().lock());
  if (!local) return fail("queued", local.error());
  std::vector<SyncConflict> conflicts = detect_conflicts(*local, *cloud);
  add_conflicts(conflicts);
  json queued = json::array();
  for (const SyncConflict& c : conflicts)
    queued.push_back(json{{"trigger", c.trigger}, {"local", c.local.data}, {"cloud", c.cloud.data}});
  print(json{{"step", "queued"}, {"ok", true}, {"conflicts", queued}});

  // As the tray's command does: the pending list leaves the queue whole.
  Status ran = run_conflict_resolution_window(take_conflicts());
  print(json{{"step", "window"},
             {"ok", ran.ok()},
             {"error", ran ? json() : json(ran.error().full_message())},
             {"decisions", decisions_json()},
             {"pending", pending_conflict_count()}});

  SyncPacing pacing;
  pacing.write_gap = std::chrono::milliseconds(0);
  pacing.delete_gap = std::chrono::milliseconds(0);
  pacing.first_retry_wait = std::chrono::milliseconds(5);
  auto synced = block_on_sync_mappings(manager, pacing);
  if (!synced) return fail("synced", synced.error());
  print(json{{"step", "synced"}, {"ok", true}, {"errors", synced->errors}, {"decisions", decisions_json()}});
  return 0;
}

}  // namespace

int main() {
  wire_subsystems();
  const std::vector<std::string> args = process_arguments();
  if (args.size() != 4 || args[3] != "resolve") {
    write_stderr_line("usage: conflict_window_helper TOKEN UID resolve");
    return 2;
  }
  return resolve(args[1], args[2]);
}
