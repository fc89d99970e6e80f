// The updater as the rest of the program sees it: update checks against the
// maker's update service, the decision among its answers, the update dialog,
// the download, verification and hand-over to the installer, and the threads
// that run the checks in the background.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "result.h"
#include "runtime.h"
#include "client.h"
#include "downloader.h"
#include "messages.h"

namespace brevora {

// The answer of the update dialog.
enum class DialogAction : uint8_t {
  Proceed = 0,
  RemindLater = 1,
  SkipVersion = 2,
  Ok = 3,
  ExitProgram = 4,
  NoChoice = 5
};
using UpdateDialogAction = DialogAction;

// Error: "Network error: Failed to create HTTP client: ...".
Result<UpdateClient> create_updater();
Result<UpdateCheckResult> check_for_updates(UpdateClient& client);
inline Result<UpdateCheckResult> update_check_blocking(UpdateClient& client) {
  return block_on([&] { return check_for_updates(client); });
}
inline Result<UpdateCheckResult> block_on_update_check(UpdateClient& client) { return update_check_blocking(client); }

// `next_update_check_hours` as a decimal unsigned 32-bit number; 24 otherwise.
uint32_t parse_update_check_hours(const std::optional<std::string>& value);
// The interval between periodic checks that the last check stored in `db`
// (the caller holds its lock); 24 when missing or unreadable.
uint32_t stored_update_check_hours(Connection& db);
// Whether `hours` have passed since `last_check` (the stored texts); due when
// the time stamp is missing or unreadable.
bool update_check_due_at(const std::optional<std::string>& last_check, const std::optional<std::string>& hours,
                         int64_t now);
// The same from the settings of `database` (or the process-wide one), now.
bool is_update_check_due(const DatabaseHandle& database);
bool is_update_check_due();

// An update description from its JSON text (the stored form or any object
// that reads by the same rules).
Result<UpdateInfo> read_update_info(std::string_view json);
// The update the last check offered (`available_update_info`); nothing when
// none is stored or it no longer reads.
std::optional<UpdateInfo> stored_update_offer();
// Runs the update dialog on the calling thread until it closes.
DialogAction show_update_dialog(const UpdateCheckResult& result);
// Appends `version` to `skipped_update_versions` unless listed.
void skip_update_version(const DatabaseHandle& database, const std::string& version);
void skip_update_version(const std::string& version);
// What the updater remembers of the signed-out account, cleared inside
// sign-out's reset (the caller holds the lock): the offered update, the
// skipped versions, the time of the last check, in that order; the
// interval stays. The first failure stops it, named for its setting.
Status clear_update_record(Connection& db);
void handle_update_check_result(UpdateClient& client, const UpdateCheckResult& result);

// How the updater asks the program to exit (the exit choice a blocked
// version offers); the program sets it once at start-up, before the first
// check. It is called on the checking thread. Unset, the choice does nothing.
void set_update_exit_request(std::function<void()> request_exit);

// Thread bodies: the one check 1.5 s after start-up, and the periodic check
// that the main loop starts.
void startup_update_check_thread();
void periodic_update_check_thread();

// ---- Download, verification, installation ---------------------------------

// Downloads the offered installer into the temporary folder, verifies its
// checksum and signature (deleting it when either fails) and reports each
// step to the update service. Returns the verified file. The download stops
// past the update's fileSize (or kMaxInstallerBytes without one), and when
// `cancelled` says so; what was written is then deleted.
UpdateResult<std::filesystem::path> download_and_verify_update(const UpdateClient& client, const UpdateInfo& update,
                                                               const ProgressCallback& progress = {},
                                                               std::function<bool()> cancelled = {});

// The command line that hands `installer` to the command processor:
// "<cmd>" /c start "" "<installer>". Refuses a path the command processor
// would not take literally inside double quotes.
Result<std::wstring> installer_command_line(const std::filesystem::path& cmd, const std::filesystem::path& installer);

// Starts the verified installer through cmd.exe (not waiting for it) and
// reports "installed".
UpdateResult<void> launch_installer(const UpdateClient& client, const std::filesystem::path& installer,
                                    const UpdateInfo& update);
// Download, verify and launch, blocking the calling thread (never a worker
// of the runtime), with toasts. Errors: "Failed to download and verify
// update" or "Failed to launch installer", the UpdateError as the cause.
Status install_update(const UpdateClient& client, const UpdateInfo& update);
// The task the dialog starts after its own download: launch, log a failure.
void launch_installer_task(std::shared_ptr<UpdateClient> client, std::filesystem::path installer, UpdateInfo update);

}  // namespace brevora
