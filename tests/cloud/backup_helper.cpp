// Makes cloud backups from the profile's config.db against a fake Firestore
// (BREVORA_FIRESTORE_BASE) for the end-to-end tests; one JSON line on stdout.
//
//   backup_helper TOKEN UID signin                     store a sign-in for UID (expires in an hour)
//   backup_helper TOKEN UID create                     create_cloud_backup as the program calls it
//   backup_helper TOKEN UID backup [--retention N] [--note TEXT]
//                                                      one backup, with what it removed and skipped
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth_token.h"
#include "clock.h"
#include "cloud_backup.h"
#include "wiring.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "json_report.h"
#include "test_sign_in.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

using json_report::failure;
using json_report::print;

json outcome_json(const BackupOutcome& outcome) {
  json unreadable = json::array();
  for (const UnreadableBackup& bad : outcome.unreadable)
    unreadable.push_back(json{{"id", bad.document_id}, {"error", bad.reason.full_message()}});
  return json{{"ok", true},
              {"id", outcome.id},
              {"pruned", outcome.pruned},
              {"unreadable", unreadable},
              {"prune_error", outcome.prune_error ? json(outcome.prune_error->full_message()) : json()}};
}

int sign_in(const std::string& token, const std::string& uid) {
  Status stored = store_test_sign_in({.id_token = token, .uid = uid});
  print(stored ? json{{"ok", true}} : failure(stored.error()));
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    write_stderr_line("usage: backup_helper TOKEN UID signin|create|backup [--retention N] [--note TEXT]");
    return 2;
  }
  const std::string& token = args[1];
  const std::string& uid = args[2];
  const std::string& command = args[3];
  if (command == "signin") return sign_in(token, uid);

  CloudSyncManager manager = CloudSyncManager::with_program_reload();
  if (Status init = initialize_firestore(manager, token, uid); !init) {
    print(failure(init.error()));
    return 0;
  }
  if (command == "create") {
    auto id = create_cloud_backup_blocking(manager);
    print(id ? json{{"ok", true}, {"id", *id}} : failure(id.error()));
    return 0;
  }
  if (command != "backup") {
    write_stderr_line("unknown command " + command);
    return 2;
  }
  BackupOptions options;
  std::optional<std::string> note;
  for (size_t i = 4; i + 1 < args.size(); i += 2) {
    if (args[i] == "--retention") options.retention = std::stoul(args[i + 1]);
    if (args[i] == "--note") note = args[i + 1];
  }
  auto outcome = block_on([&] { return make_cloud_backup(manager, note, options); });
  print(outcome ? outcome_json(*outcome) : failure(outcome.error()));
  return 0;
}

}  // namespace

int main() {
  wire_subsystems();
  return run(process_arguments());
}
