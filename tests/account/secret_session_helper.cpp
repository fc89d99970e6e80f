// The steps of a signed-in session that the secret search needs and that
// have no switch of their own, run through the program's code:
//
//   secret_session_helper TOKEN UID backup   one cloud backup; prints
//                                            "BACKUP ok" or "BACKUP failed: <error>"
//   secret_session_helper export PATH        the trigger export to PATH;
//                                            prints "EXPORT ok" or the error
#include <filesystem>
#include <string>

#include "cloud_backup.h"
#include "wiring.h"
#include "console.h"
#include "database.h"
#include "firestore.h"
#include "text.h"
#include "trigger_transfer.h"
#include "win32.h"

using namespace brevora;

int main() {
  wire_subsystems();
  const auto args = process_arguments();
  if (args.size() == 3 && args[1] == "export") {
    Status written = export_triggers_to_file(*get_database().lock(), std::filesystem::path(to_wide(args[2])));
    write_stdout_line(written ? "EXPORT ok" : "EXPORT failed: " + written.error().full_message());
    return 0;
  }
  if (args.size() == 4 && args[3] == "backup") {
    CloudSyncManager manager = CloudSyncManager::with_program_reload();
    if (Status init = initialize_firestore(manager, args[1], args[2]); !init) {
      write_stdout_line("BACKUP failed: " + init.error().full_message());
      return 0;
    }
    auto backup = create_cloud_backup_blocking(manager);
    write_stdout_line(backup ? "BACKUP ok" : "BACKUP failed: " + backup.error().full_message());
    return 0;
  }
  write_stderr_line("usage: secret_session_helper TOKEN UID backup | export PATH");
  return 2;
}
