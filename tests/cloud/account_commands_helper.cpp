// Runs one account tray command on the main thread, as the dispatcher does,
// against the fakes named by BREVORA_API_BASE and BREVORA_FIRESTORE_BASE, and
// prints one JSON line: {"returned": bool, "toasts": [{"message", "error"}...]}.
//
//   account_commands_helper [--debug] COMMAND ...    --debug: the debug log on
//   account_commands_helper signin TOKEN UID [SECONDS]   store a sign-in whose ID token expires in SECONDS (3600)
//   account_commands_helper dashboard|backups|devices|triggers
//   account_commands_helper backup
//   account_commands_helper open ADDRESS                 open_in_default_browser alone: {"ok", "error"}
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_commands.h"
#include "auth_token.h"
#include "clock.h"
#include "wiring.h"
#include "console.h"
#include "database.h"
#include "hardware_id.h"
#include "logging.h"
#include "runtime.h"
#include "toast.h"
#include "json_report.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

using json_report::print;

// Every toast the main thread puts on screen, in order: each one opens a
// fresh toast window, whose creation this thread's hook sees after the
// texts are in place.
json g_toasts = json::array();

LRESULT CALLBACK toast_recorder(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND) {
    wchar_t name[64] = {};
    GetClassNameW(reinterpret_cast<HWND>(wparam), name, 64);
    if (std::wstring_view(name) == kToastWindowClass) {
      if (auto shown = shown_toast()) g_toasts.push_back(json{{"message", shown->message}, {"error", shown->is_error}});
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

int sign_in(const std::vector<std::string>& args) {
  if (args.size() < 4) return 2;
  AuthToken record;
  record.id_token = args[2];
  record.refresh_token = "test-refresh-token";
  record.uid = args[3];
  record.email = args[3] + "@example.com";
  const int64_t lifetime = args.size() > 4 ? std::stoll(args[4]) : 3600;
  record.expires_at = unix_now() + lifetime;
  record.created_at = unix_now();
  record.last_validation_at = unix_now();
  if (auto id = generate_hardware_id()) record.hardware_id = *id;
  Status stored = store_auth_token(*get_database().lock(), record);
  print(stored ? json{{"ok", true}} : json{{"ok", false}, {"error", stored.error().full_message()}});
  return 0;
}

int run_command(const std::string& name) {
  serve_messages_while_waiting();
  register_toast_window_class(GetModuleHandleW(nullptr));
  init_toast_channel();
  HHOOK hook = SetWindowsHookExW(WH_CBT, toast_recorder, nullptr, GetCurrentThreadId());
  bool returned = true;
  if (name == "dashboard")
    returned = run_dashboard_command(DashboardPage::AccountDashboard);
  else if (name == "backups")
    returned = run_dashboard_command(DashboardPage::CloudBackups);
  else if (name == "devices")
    returned = run_dashboard_command(DashboardPage::Devices);
  else if (name == "triggers")
    returned = run_dashboard_command(DashboardPage::CloudTriggers);
  else if (name == "backup")
    returned = run_backup_to_cloud_command();
  else
    return 2;
  show_pending_toasts();
  hide_toast();
  if (hook) UnhookWindowsHookEx(hook);
  print(json{{"returned", returned}, {"toasts", g_toasts}});
  return 0;
}

}  // namespace

int main() {
  wire_subsystems();
  std::vector<std::string> args = process_arguments();
  if (args.size() > 1 && args[1] == "--debug") {
    enable_debug_log();
    args.erase(args.begin() + 1);
  }
  if (args.size() < 2) {
    write_stderr_line("usage: account_commands_helper COMMAND [ARGS]");
    return 2;
  }
  if (args[1] == "signin") return sign_in(args);
  if (args[1] == "open" && args.size() == 3) {
    serve_messages_while_waiting();
    Status opened = open_in_default_browser(args[2]);
    print(json{{"ok", opened.ok()}, {"error", opened ? json() : json(opened.error().full_message())}});
    return 0;
  }
  return run_command(args[1]);
}
