// Drives the updater for the end-to-end tests, one operation per run:
//   check                 one update check; the waits between attempts are
//                         printed ("WAIT <ms>") instead of slept
//   download FILE         download and verify the update described in FILE
//   launch PATH FILE      hand the installer PATH over (update in FILE)
//   install FILE          install_update: download, verify, launch
//   dialog FILE           the update dialog for the check result in FILE
//   handle FILE           handle_update_check_result for the result in FILE
//   startup | periodic    the two background thread bodies, run here
//   due                   is_update_check_due
//   skip VERSION          skip_update_version
// Results are printed as one JSON line starting with "RESULT ". Toasts that
// the operation queued are printed as "TOAST <level> <text>" lines when a
// display is there to show them.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.h"
#include "main_loop.h"
#include "wiring.h"
#include "text.h"
#include "toast.h"
#include "dialog.h"
#include "mod.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

using Kind = UpdateCheckResult::Kind;

// These names are used in both directions: in the RESULT line and, through kind_from_name, in the
// input files. The return after the switch covers a value that is none of the enumerators.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Blocked:
      return "Blocked";
    case Kind::ForceRollback:
      return "ForceRollback";
    case Kind::ForceUpdate:
      return "ForceUpdate";
    case Kind::UpdateAvailable:
      return "UpdateAvailable";
    case Kind::Maintenance:
      return "Maintenance";
    case Kind::NoUpdate:
      return "NoUpdate";
  }
  return "?";
}

// Searches the names given by kind_name, so the two cannot disagree on spelling. A new kind has to
// be added to this list as well as to the switch, or it could be printed but not read.
std::optional<Kind> kind_from_name(const std::string& name) {
  for (Kind k : {Kind::Blocked, Kind::ForceRollback, Kind::ForceUpdate, Kind::UpdateAvailable, Kind::Maintenance,
                 Kind::NoUpdate})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

// ExitProgram is printed as "Exit"; the other actions are printed under their own names.
const char* action_name(DialogAction action) {
  switch (action) {
    case DialogAction::Proceed:
      return "Proceed";
    case DialogAction::RemindLater:
      return "RemindLater";
    case DialogAction::SkipVersion:
      return "SkipVersion";
    case DialogAction::Ok:
      return "Ok";
    case DialogAction::ExitProgram:
      return "Exit";
    case DialogAction::NoChoice:
      return "NoChoice";
  }
  return "?";
}

// Binary mode keeps line ends as they are, and the wide path allows non-ASCII names. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(std::filesystem::path(to_wide(path)), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void print_result(const json& value) { write_stdout_line("RESULT " + value.dump()); }

// The update passes through its stored form and is parsed again, so it appears as a nested object
// instead of a quoted string. A missing message or update is printed as null.
json result_json(const UpdateCheckResult& result) {
  json out{{"kind", kind_name(result.kind)}, {"next_check_hours", result.next_check_hours}};
  out["message"] = result.message ? json(*result.message) : json(nullptr);
  out["update"] = result.update ? json::parse(write_update_info(*result.update)) : json(nullptr);
  return out;
}

// A check result from {"kind": ..., "message": ..., "update": {...}, "next_check_hours": n}.
std::optional<UpdateCheckResult> read_result(const std::string& path) {
  // Malformed JSON or a missing kind throws and ends in main. An unknown kind or an unreadable
  // update returns nullopt instead; both ways give exit code 2.
  const json in = json::parse(read_file(path));
  auto kind = kind_from_name(in.at("kind").get<std::string>());
  if (!kind) return std::nullopt;
  UpdateCheckResult result;
  result.kind = *kind;
  // The object is const, so looking up a key that is not there is not allowed; contains() has to
  // come first. A null counts as missing.
  if (in.contains("message") && !in["message"].is_null()) result.message = in["message"].get<std::string>();
  if (in.contains("next_check_hours")) result.next_check_hours = in["next_check_hours"].get<uint32_t>();
  if (in.contains("update") && !in["update"].is_null()) {
    // The reader takes text, so the nested object is written out again before it is read.
    auto update = read_update_info(in["update"].dump());
    if (!update) return std::nullopt;
    result.update = *update;
  }
  return result;
}

// The reason goes to the error stream, which keeps standard output for the lines that a test
// reads.
std::optional<UpdateInfo> read_update(const std::string& path) {
  auto update = read_update_info(read_file(path));
  if (!update) {
    write_stderr_line("unreadable update: " + update.error().full_message());
    return std::nullopt;
  }
  return *update;
}

// Set by start_toasts and read by print_toasts; it stays false for operations that show no toasts.
bool have_display = false;

// The channel is set up even without a display, before the operation runs. The window class is
// registered just when DISPLAY is set, and print_toasts stays silent otherwise.
void start_toasts() {
  init_toast_channel();
  if (!get_env("DISPLAY")) return;
  register_toast_window_class(GetModuleHandleW(nullptr));
  have_display = true;
}

// Pending toasts must be shown first, because the text is taken from the toast on show. One call
// prints at most one line.
void print_toasts() {
  if (!have_display) return;
  show_pending_toasts();
  if (auto shown = shown_toast())
    write_stdout_line(std::string("TOAST ") + (shown->is_error ? "error " : "info ") + shown->message);
}

// The use of the client after the error branch relies on fatal_error not returning. The replaced
// wait belongs to this client alone; the startup and periodic operations do not get theirs from
// here.
UpdateClient client_or_exit() {
  auto client = create_updater();
  if (!client) fatal_error(client.error().full_message());
  client->wait_for = [](std::chrono::milliseconds wait) { write_stdout_line("WAIT " + std::to_string(wait.count())); };
  return std::move(*client);
}

// Returns 0 for success, 1 when the operation itself failed and 2 for unreadable input or wrong
// usage. A known command with too few arguments matches no branch and ends at the usage line.
int run(const std::vector<std::string>& args) {
  const std::string command = args.size() > 1 ? args[1] : "";
  if (command == "check") {
    UpdateClient client = client_or_exit();
    auto result = run_update_check(client);
    if (!result) {
      // The kind is printed as a number, so reordering the enumerators changes what a test sees.
      print_result({{"error", result.error().display_text()}, {"error_kind", static_cast<int>(result.error().kind)}});
      return 1;
    }
    print_result(result_json(*result));
    return 0;
  }
  if (command == "download" && args.size() > 2) {
    auto update = read_update(args[2]);
    if (!update) return 2;
    UpdateClient client = client_or_exit();
    uint64_t calls = 0, last_done = 0, last_total = 0;
    // The counters are captured by reference and keep the latest call. If there is no call, the
    // result shows 0 calls and [0,0].
    auto verified = download_and_verify_update(client, *update, [&](const DownloadProgress& p) {
      ++calls;
      last_done = p.downloaded;
      last_total = p.total;
    });
    // The inner pair becomes an array because its first element is not a string. The progress is
    // printed for a failed download too.
    json out{{"progress_calls", calls}, {"last_progress", {last_done, last_total}}};
    if (!verified) {
      out["error"] = verified.error().display_text();
      print_result(out);
      return 1;
    }
    out["path"] = to_utf8(verified->wstring());
    print_result(out);
    return 0;
  }
  if (command == "launch" && args.size() > 3) {
    auto update = read_update(args[3]);
    if (!update) return 2;
    UpdateClient client = client_or_exit();
    auto launched = launch_installer(client, std::filesystem::path(to_wide(args[2])), *update);
    print_result(launched ? json{{"ok", true}} : json{{"error", launched.error().display_text()}});
    return launched ? 0 : 1;
  }
  if (command == "install" && args.size() > 2) {
    auto update = read_update(args[2]);
    if (!update) return 2;
    // Comes before the installation, so that toasts queued on the way have a channel to go to.
    start_toasts();
    UpdateClient client = client_or_exit();
    auto installed = install_update(client, *update);
    // Prints both texts of the error, the short one under "error" and the full one under "full".
    json out = installed ? json{{"ok", true}}
                         : json{{"error", installed.error().message()}, {"full", installed.error().full_message()}};
    print_toasts();
    print_result(out);
    return installed ? 0 : 1;
  }
  if ((command == "dialog" || command == "handle") && args.size() > 2) {
    auto result = read_result(args[2]);
    if (!result) return 2;
    start_toasts();
    if (command == "dialog") {
      const UpdateDialogOutcome outcome = run_update_dialog(*result);
      print_toasts();
      print_result({{"action", action_name(outcome.action)}, {"installer_started", outcome.installer_started}});
      // The result is written before the wait, which applies only when an installer was started.
      if (outcome.installer_started) Sleep(3000);  // let the launch task finish its report
      return 0;
    }
    UpdateClient client = client_or_exit();
    handle_update_check_result(client, *result);
    print_toasts();
    // Reads the global flag after the handler has returned, which shows whether the result led to
    // a request to end the program.
    print_result({{"shutdown_requested", shutdown_requested.load()}});
    Sleep(3000);
    return 0;
  }
  if (command == "startup" || command == "periodic") {
    start_toasts();
    if (command == "startup") {
      // Runs on the current thread, so the toasts and the result follow once the body has
      // returned.
      startup_update_check_thread();
    } else {
      periodic_update_check_thread();
    }
    print_toasts();
    print_result({{"done", true}});
    return 0;
  }
  if (command == "due") {
    print_result({{"due", is_update_check_due()}});
    return 0;
  }
  if (command == "skip" && args.size() > 2) {
    // The "ok" below says that the call came back; the stored list has to be looked at separately.
    skip_update_version(args[2]);
    print_result({{"ok", true}});
    return 0;
  }
  write_stderr_line("usage: updater_helper check|download|launch|install|dialog|handle|startup|periodic|due|skip");
  return 2;
}

}  // namespace

int main() {
  // Comes first because the operations below use the subsystems wired here. It stands outside the
  // try block, so an exception from it is not turned into exit code 2.
  wire_subsystems();
  try {
    return run(process_arguments());
  } catch (const std::exception& e) {
    write_stderr_line(std::string("updater_helper: ") + e.what());
    return 2;
  }
}
