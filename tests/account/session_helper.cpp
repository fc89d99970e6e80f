// Runs the session check, sign-out or the sign-in command against the
// profile's database and the services named by the environment (the
// tests' fakes), and prints what came of it as "key: value" lines.
//
//   session_helper [--now UNIX] [--debug] [--dialog-speed N] [--instance] COMMAND ARGS...
//
// Commands: store ID REFRESH EMAIL UID EXPIRES_AT CREATED_AT; state;
// session [LATER_UNIX...]; email; sign-out; sign-in-out [busy]; close TITLE.
//
// --now fixes the account code's clock (the 300 s and 30-day rules at their
// boundaries); --dialog-speed makes the sign-in window's clock run N times
// faster, so its 120 s limit passes in seconds; --instance holds the
// program's single-instance mutex, so a brevora.exe started with a deep link
// hands the link over to this process.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_hooks.h"
#include "auth.h"
#include "auth_dialog.h"
#include "cloud_sync.h"
#include "wiring.h"
#include "console.h"
#include "database.h"
#include "hook.h"
#include "logging.h"
#include "session.h"
#include "settings.h"
#include "single_instance.h"
#include "toast.h"
#include "text.h"
#include "usage_events.h"
#include "win32.h"
#include "window_registry.h"

using namespace brevora;
using nlohmann::json;

namespace {

int64_t g_fixed_now = 0;
int64_t fixed_now() { return g_fixed_now; }

void out(const std::string& key, const std::string& value) { write_stdout_line(key + ": " + value); }

json record_json(const AuthToken& token) {
  return {{"id_token", token.id_token}, {"refresh_token", token.refresh_token}, {"email", token.email},
          {"uid", token.uid},           {"expires_at", token.expires_at},       {"created_at", token.created_at}};
}

// Every toast queued so far, in order, each "text [plain]" or "text [error]".
json drain_toasts() {
  json toasts = json::array();
  while (auto toast = take_queued_toast())
    toasts.push_back(toast->message + (toast->is_error ? " [error]" : " [plain]"));
  return toasts;
}

std::string state_name(SessionState state) {
  switch (state) {
    case SessionState::SignedIn:
      return "signed_in";
    case SessionState::SignedOut:
      return "signed_out";
    case SessionState::Unreachable:
      return "unreachable";
  }
  return "?";
}

// One session check: "signed_in" true or false, and the state it names.
void check_and_print() {
  const SessionState state = refresh_session_if_needed();
  out("signed_in", state == SessionState::SignedIn ? "true" : "false");
  out("session", state_name(state));
}

void print_state() {
  {
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    if (!stored)
      out("stored", "error " + stored.error().full_message());
    else
      out("stored", stored->has_value() ? record_json(**stored).dump() : std::string("none"));
    auto rebuild = get_setting(*db, "menu_rebuild_needed");
    out("menu_rebuild", rebuild && rebuild->has_value() ? **rebuild : std::string("unset"));
  }
  {
    auto state = get_hook_state().lock();
    out("typing", state->enabled ? "on" : "off");
    out("lookup_size", std::to_string(state->lookup.size()));
  }
  out("toasts", drain_toasts().dump());
}

Status store_record(const std::vector<std::string>& a) {
  // store ID REFRESH EMAIL UID EXPIRES_AT CREATED_AT
  if (a.size() < 6) return Error("store needs six arguments");
  AuthToken token;
  token.id_token = a[0];
  token.refresh_token = a[1];
  token.email = a[2];
  token.uid = a[3];
  token.expires_at = std::stoll(a[4]);
  token.created_at = std::stoll(a[5]);
  token.hardware_id = "hw-test";
  auto db = get_database().lock();
  (void)delete_auth_token(*db);  // so the given created_at is the one kept
  (void)set_setting(*db, "menu_rebuild_needed", "false");
  return store_auth_token(*db, token);
}

// The speeded-up clock of the sign-in window.
int64_t g_dialog_speed = 1;
AuthDialogTime fast_dialog_clock() {
  static const AuthDialogTime start = AuthDialogClock::now();
  return start + (AuthDialogClock::now() - start) * g_dialog_speed;
}
std::function<AuthDialogTime()> g_dialog_clock = AuthDialogClock::now;

// A sign-in asks for a background sync; the tests read what it sent, so
// after one the helper ends only once that run has been recorded and no
// run is under way (or after a minute and a half).
void wait_for_follow_up_sync() {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::seconds(90);
  auto recorded = [] {
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    if (!stored || !stored->has_value()) return true;  // signed out: no sync follows
    auto at = get_setting(*db, "last_sync_attempt_at");
    return at && at->has_value() && !(*at)->empty();
  };
  while (!recorded() && steady_clock::now() < deadline) Sleep(100);
  (void)wait_for_running_syncs(deadline);
}

int run(const std::string& command, const std::vector<std::string>& a) {
  if (command == "close") {
    // Closes another process's window by its title, as its close box does.
    HWND window = FindWindowW(nullptr, to_wide(a.empty() ? std::string() : a[0]).c_str());
    out("closed", window && PostMessageW(window, WM_CLOSE, 0, 0) ? "yes" : "no");
    return 0;
  }
  if (command == "store") {
    auto stored = store_record(a);
    out("ok", stored ? "stored" : stored.error().full_message());
    return 0;
  }
  if (command == "state") {
    print_state();
    return 0;
  }
  if (command == "session") {
    // Each argument is one more check at that (fixed) time, with the first
    // check's record stored again before it.
    std::optional<AuthToken> first;
    {
      auto db = get_database().lock();
      if (auto stored = load_auth_token(*db); stored && stored->has_value()) first = **stored;
    }
    check_and_print();
    for (const std::string& later : a) {
      g_fixed_now = std::stoll(later);
      if (first) {
        auto db = get_database().lock();
        (void)store_auth_token(*db, *first);
      }
      check_and_print();
    }
    print_state();
    return 0;
  }
  if (command == "email") {
    auto email = get_authenticated_user_email();
    out("email", email ? *email : std::string("none"));
    print_state();
    return 0;
  }
  if (command == "sign-out") {
    sign_out();
    print_state();
    return 0;
  }
  if (command == "sign-in-out") {
    // A sign-in window already open: the command must refuse a second one.
    if (!a.empty() && a[0] == "busy") (void)register_window(WindowKind::AuthDialog);
    run_sign_in_out_command(g_dialog_clock);
    wait_for_follow_up_sync();
    out("command", "done");
    print_state();
    return 0;
  }
  write_stderr_line("unknown command: " + command);
  return 2;
}

}  // namespace

int main() {
  wire_subsystems();
  std::vector<std::string> arguments = process_arguments();
  size_t next = 1;
  std::optional<UniqueHandle> instance;
  while (next < arguments.size() && arguments[next].rfind("--", 0) == 0) {
    if (arguments[next] == "--now" && next + 1 < arguments.size()) {
      g_fixed_now = std::stoll(arguments[next + 1]);
      AccountHooks hooks = account_hooks();
      hooks.now = fixed_now;
      set_account_hooks(std::move(hooks));
      next += 2;
    } else if (arguments[next] == "--dialog-speed" && next + 1 < arguments.size()) {
      g_dialog_speed = std::stoll(arguments[next + 1]);
      g_dialog_clock = fast_dialog_clock;
      next += 2;
    } else if (arguments[next] == "--instance") {
      auto mutex = create_single_instance_mutex();
      if (!mutex) {
        write_stderr_line("no mutex: " + mutex.error().full_message());
        return 3;
      }
      instance = std::move(*mutex);
      ++next;
    } else if (arguments[next] == "--debug") {
      enable_debug_log();
      ++next;
    } else {
      break;
    }
  }
  if (next >= arguments.size()) {
    write_stderr_line("usage: session_helper [--now UNIX] [--debug] [--dialog-speed N] [--instance] COMMAND ARGS...");
    return 2;
  }
  const std::string command = arguments[next];
  std::vector<std::string> rest(arguments.begin() + static_cast<long>(next) + 1, arguments.end());
  init_toast_channel();
  const int code = run(command, rest);
  // Usage events go out in the background; let them reach the fake.
  wait_for_usage_events(std::chrono::seconds(15));
  return code;
}
