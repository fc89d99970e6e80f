// Drives the cloud client against a fake Firestore (BREVORA_FIRESTORE_BASE)
// for the end-to-end tests; every answer is one JSON line on stdout.
//
//   firestore_helper TOKEN UID get PATH | delete PATH | list PATH | url PATH
//   firestore_helper TOKEN UID patch PATH RECORD_JSON
//   firestore_helper TOKEN UID roundtrip TRIGGER...     write each trigger's document, read it back
//   firestore_helper TOKEN UID push                     write every local row; refused ids are skipped
//   firestore_helper TOKEN UID pull                     the restore pull on the profile's config.db,
//                                                       signed in as UID
//   firestore_helper TOKEN UID conflicts [TRIGGER=CHOICE...] [--runs N]
//                                                       the sync's conflict step, with decisions
//   firestore_helper - - init                           create config.db
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_documents.h"
#include "cloud_pull.h"
#include "wiring.h"
#include "conflict_queue.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "json_report.h"
#include "hook.h"
#include "mappings.h"
#include "toast.h"
#include "test_sign_in.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

using json_report::failure;
using json_report::print;

// Shows a document's fields both ways, as typed wire JSON and as plain JSON, so a test can check
// either. A failed conversion does not drop the document: "wire" becomes null, and "plain" holds
// the error message in place of the fields. Absent times are null.
json document_json(const FirestoreDocument& d) {
  auto wire = firestore_fields_to_wire_json(d.fields);
  auto plain = firestore_fields_to_json(d.fields);
  return json{{"name", d.name},
              {"id", d.id()},
              {"wire", wire ? *wire : json()},
              {"plain", plain ? *plain : json(plain.error().message())},
              {"create_time", d.create_time ? json(*d.create_time) : json()},
              {"update_time", d.update_time ? json(*d.update_time) : json()}};
}

// Reads the rows under the database lock, which is released on return, before the callers go on to
// use the network. A failed listing comes back as an empty vector, so callers see it as a database
// with no rows.
std::vector<StoredMapping> local_rows() {
  auto lock = get_database().lock();
  return list_mappings(lock.connection()).value_or({});
}

// Pending toasts are shown first because shown_toast reports what is on display; with none shown
// the answer is null.
json toast_on_screen() {
  show_pending_toasts();
  auto shown = shown_toast();
  return shown ? json(shown->message) : json();
}

// Runs the restore pull and reports its counts next to the engine's lookup, so a test can tell
// whether the pulled rows reached the running engine as well as config.db.
int run_pull(CloudSyncManager& manager, const std::string& token) {
  register_toast_window_class(GetModuleHandleW(nullptr));
  init_toast_channel();
  // The program pulls only for the account signed in.
  if (Status stored = store_test_sign_in({.id_token = token, .uid = *manager.user_id}); !stored) {
    // A failed step is still an answer: it goes to stdout as the JSON line and the exit code stays
    // 0.
    print(failure(stored.error()));
    return 0;
  }
  size_t before = get_hook_state().lock()->lookup.size();  // the engine as it was at start
  auto summary = pull_cloud_mappings_blocking(manager);
  if (!summary) {
    print(failure(summary.error()));
    return 0;
  }
  json triggers = json::array();
  for (const auto& [trigger, row] : get_hook_state().lock()->lookup.entries()) triggers.push_back(trigger);
  print(json{{"ok", true},
             {"new", summary->counts.new_count},
             {"other", summary->counts.other_count},
             {"written", summary->counts.written},
             {"conflicts", summary->conflicts},
             {"engine_before", before},
             {"engine_triggers", triggers},
             {"toast", toast_on_screen()}});
  return 0;
}

// Writes each local row to its document and sorts the triggers into pushed, skipped and failed.
// One bad row does not end the loop, so "ok" says that the loop finished, not that each write
// succeeded.
int run_push(CloudSyncManager& manager) {
  json pushed = json::array(), skipped = json::array(), failed = json::array();
  std::vector<SkippedTrigger> refused;
  for (const StoredMapping& row : local_rows()) {
    // The path is built before any request, so a trigger that cannot be a document id is skipped
    // without a write and kept in refused for the announcement below.
    auto path = trigger_document_path(*manager.user_id, row.trigger);
    if (!path) {
      skipped.push_back(json{{"trigger", row.trigger}, {"reason", path.error().message()}});
      refused.push_back({row.trigger, path.error().message()});
      continue;
    }
    Status written = patch_document(*manager.firestore, *path, trigger_document_record(row, cloud_now()));
    if (written)
      pushed.push_back(row.trigger);
    else
      failed.push_back(json{{"trigger", row.trigger}, {"error", written.error().message()}});
  }
  announce_skipped_triggers(refused);
  // Asks again with the very list just announced; told_again is true if a notice still comes back.
  auto again = take_skipped_triggers_notice(refused);  // told once: nothing the second time
  print(json{
      {"ok", true}, {"pushed", pushed}, {"skipped", skipped}, {"failed", failed}, {"told_again", again.has_value()}});
  return 0;
}

// Each result carries its trigger plus "skipped" for a refused path, "error" for a failed write or
// read, or the values read back.
int run_roundtrip(CloudSyncManager& manager, const std::vector<std::string>& triggers) {
  json results = json::array();
  for (const std::string& trigger : triggers) {
    // The row exists only in memory and config.db is not touched. Its text is derived from the
    // trigger, so "abc" must read back as "text of abc" and a mixed-up document would show.
    StoredMapping row;
    row.trigger = trigger;
    row.plaintext = "text of " + trigger;
    json result{{"trigger", trigger}};
    auto path = trigger_document_path(*manager.user_id, trigger);
    if (!path) {
      result["skipped"] = path.error().message();
    } else if (Status w = patch_document(*manager.firestore, *path, trigger_document_record(row, cloud_now())); !w) {
      result["error"] = w.error().full_message();
    } else if (auto back = get_document(*manager.firestore, *path); !back) {
      result["error"] = back.error().full_message();
    } else {
      result["read_trigger"] = back->string_field("trigger").value_or("<none>");
      result["read_text"] = back->string_field("replacement_plaintext").value_or("<none>");
      result["name"] = back->name;
    }
    results.push_back(result);
  }
  print(json{{"ok", true}, {"results", results}});
  return 0;
}

// Records the given decisions first, then repeats list, detect and handle in one process, so later
// runs see what earlier ones left in the shared conflict queue.
int run_conflicts(CloudSyncManager& manager, const std::vector<std::string>& args) {
  int runs = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runs" && i + 1 < args.size()) {
      // The increment consumes the number, so the loop does not look at it again as a decision.
      runs = std::stoi(args[++i]);
    } else if (auto eq = args[i].rfind('='); eq != std::string::npos) {
      // The split is at the last '=', so a trigger may contain one: "a=b=1" records choice 1 for
      // trigger "a=b".
      record_decision(args[i].substr(0, eq), static_cast<uint8_t>(std::stoi(args[i].substr(eq + 1))));
    }
  }
  json steps = json::array();
  for (int run = 0; run < runs; ++run) {
    // Both sides are read afresh in each run, so a run works on the state the previous one left
    // behind.
    auto cloud = list_documents(*manager.firestore, user_collection_path(*manager.user_id, kMappingsCollection));
    if (!cloud) {
      // A failed listing replaces the whole answer; steps gathered from earlier runs are not
      // printed.
      print(failure(cloud.error()));
      return 0;
    }
    std::vector<StoredMapping> local = local_rows();
    auto conflicts = detect_conflicts(local, *cloud);
    ConflictStep step = handle_sync_conflicts(manager, local, *cloud, conflicts);
    steps.push_back(json{{"detected", conflicts.size()},
                         {"handled", std::vector<std::string>(step.handled.begin(), step.handled.end())},
                         {"local_won", std::vector<std::string>(step.local_won.begin(), step.local_won.end())},
                         {"errors", step.errors},
                         {"decisions_applied", step.decisions_applied},
                         {"queued", pending_conflict_count()},
                         {"decisions_left", ConflictQueue::instance().decisions().size()}});
  }
  print(json{{"ok", true}, {"runs", steps}});
  return 0;
}

// Returns 2 for a usage error or unknown command, with the text on stderr. Otherwise it returns 0,
// even when the operation failed, and the JSON line tells the outcome.
int run(const std::vector<std::string>& args) {
  // The first argument is the program itself, so token, uid and command make four. With exactly
  // four, rest is empty.
  if (args.size() < 4) {
    write_stderr_line("usage: firestore_helper TOKEN UID COMMAND [ARGS]");
    return 2;
  }
  const std::string& command = args[3];
  std::vector<std::string> rest(args.begin() + 4, args.end());
  // Handled before the client is set up, so the "-" placeholders for token and uid are not used.
  if (command == "init") {
    (void)get_database();
    print(json{{"ok", true}});
    return 0;
  }
  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (Status init = initialize_firestore(manager, args[1], args[2]); !init) {
    print(failure(init.error()));
    return 0;
  }
  const FirestoreClient& client = *manager.firestore;
  // A known command with too few arguments fails its condition and falls through to the "unknown
  // command" branch.
  auto need = [&](size_t n) { return rest.size() >= n; };
  if (command == "url" && need(1)) {
    auto url = firestore_document_url(client, rest[0]);
    print(url ? json{{"ok", true}, {"url", *url}} : failure(url.error()));
  } else if (command == "get" && need(1)) {
    auto doc = block_on([&] { return get_document(client, rest[0]); });
    print(doc ? json{{"ok", true}, {"document", document_json(*doc)}} : failure(doc.error()));
  } else if (command == "delete" && need(1)) {
    Status deleted = block_on([&] { return delete_document(client, rest[0]); });
    print(deleted ? json{{"ok", true}} : failure(deleted.error()));
  } else if (command == "patch" && need(2)) {
    // Parsing with exceptions off turns malformed text into a discarded value instead of a throw;
    // that value is handed to patch_document as it is.
    json record = json::parse(rest[1], nullptr, false);
    Status written = block_on([&] { return patch_document(client, rest[0], record); });
    print(written ? json{{"ok", true}} : failure(written.error()));
  } else if (command == "list" && need(1)) {
    auto listing = block_on([&] { return list_collection(client, rest[0]); });
    if (!listing) {
      print(failure(listing.error()));
    } else {
      json list = json::array();
      for (const auto& d : listing->documents) list.push_back(document_json(d));
      print(json{{"ok", true},
                 {"count", listing->documents.size()},
                 {"documents", list},
                 {"well_formed", listing->well_formed},
                 {"unreadable", listing->unreadable_ids}});
    }
  } else if (command == "roundtrip") {
    return block_on([&] { return run_roundtrip(manager, rest); });
  } else if (command == "push") {
    return block_on([&] { return run_push(manager); });
  } else if (command == "pull") {
    // Called without block_on, unlike its neighbours, because run_pull uses the blocking form of
    // the pull.
    return run_pull(manager, args[1]);
  } else if (command == "conflicts") {
    return block_on([&] { return run_conflicts(manager, rest); });
  } else {
    write_stderr_line("unknown command " + command);
    return 2;
  }
  return 0;
}

}  // namespace

int main() {
  // Wiring comes before the first command, since the commands use the database, the engine and the
  // toasts.
  wire_subsystems();
  return run(process_arguments());
}
