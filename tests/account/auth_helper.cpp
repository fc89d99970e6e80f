// Runs one account operation against the services named by the process
// environment (the tests' fakes) and prints what came of it on stdout, one
// "key: value" line each, for the end-to-end tests to check.
//
//   auth_helper [--now UNIX] [--debug] COMMAND ARGS...
//
// --now fixes the account code's clock, so the 300 s and 30-day rules are
// tested at their exact boundaries.
#include <windows.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_hooks.h"
#include "auth.h"
#include "auth_api.h"
#include "browser_sign_in.h"
#include "wiring.h"
#include "console.h"
#include "database.h"
#include "logging.h"
#include "settings.h"
#include "startup.h"
#include "toast.h"
#include "usage_events.h"
#include "win32.h"

using namespace brevora;
using nlohmann::json;

namespace {

// main wires the subsystems, reads the leading options and passes the command word with its
// arguments to run, which calls the matching account function and prints the result through out.
// Commands whose effect lies in the stored record, the rebuild flag or a toast also call
// print_state. An operation that fails is a printed result and still exits with 0; exit code 2
// means a missing or unknown command. Hooks and the toast channel are set up before the command
// runs, and usage events are waited for after it.
int64_t g_fixed_now = 0;
// Put into the hooks only when --now is given; without that option the zero in g_fixed_now is
// never used as a time.
int64_t fixed_now() { return g_fixed_now; }

void out(const std::string& key, const std::string& value) { write_stdout_line(key + ": " + value); }

// Returns 0 because a refusal is an outcome for the test to read. Branches that print the state
// afterwards ignore this return value and go on.
int fail_with(const Error& error) {
  out("error", error.full_message());
  out("message", error.message());
  return 0;
}

json record_json(const AuthToken& token) {
  // The two optional times start as null and are filled in below, so the printed record has the
  // same keys whether they are set or not.
  json record = {{"id_token", token.id_token},
                 {"refresh_token", token.refresh_token},
                 {"email", token.email},
                 {"uid", token.uid},
                 {"expires_at", token.expires_at},
                 {"created_at", token.created_at},
                 {"hardware_id", token.hardware_id},
                 {"last_validation_at", nullptr},
                 {"last_refresh_at", nullptr}};
  if (token.last_validation_at) record["last_validation_at"] = *token.last_validation_at;
  if (token.last_refresh_at) record["last_refresh_at"] = *token.last_refresh_at;
  return record;
}

const char* kind_name(TokenValidation::Kind kind) {
  switch (kind) {
    case TokenValidation::Kind::Valid:
      return "Valid";
    case TokenValidation::Kind::Revoked:
      return "Revoked";
    case TokenValidation::Kind::Expired:
      return "Expired";
    case TokenValidation::Kind::Invalid:
      return "Invalid";
    case TokenValidation::Kind::UserDisabled:
      return "UserDisabled";
    case TokenValidation::Kind::ApiError:
      return "ApiError";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

json user_json(const FirebaseUserInfo& user) {
  // Both arms of each conditional are wrapped in json because a string and nullptr have no common
  // type. An absent value prints as null.
  return {{"uid", user.uid},
          {"email", user.email ? json(*user.email) : json(nullptr)},
          {"email_verified", user.email_verified},
          {"expires_at", user.expires_at},
          {"request_id", user.request_id ? json(*user.request_id) : json(nullptr)}};
}

// What the operation left behind: the stored record, the menu-rebuild flag
// and the last toast.
void print_state() {
  {
    // The block gives the database back before the toasts are shown.
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    // Three outcomes are kept apart: the read failed, there is no record, or there is one. The
    // value is an optional inside a result, hence the double dereference.
    if (!stored)
      out("stored", "error " + stored.error().full_message());
    else
      out("stored", stored->has_value() ? record_json(**stored).dump() : std::string("none"));
    auto rebuild = get_setting(*db, "menu_rebuild_needed");
    // A failed read and a missing setting both print as "unset".
    out("menu_rebuild", rebuild && rebuild->has_value() ? **rebuild : std::string("unset"));
  }
  // Has to come before shown_toast(), which reports what has been shown, not what is still
  // waiting.
  show_pending_toasts();
  if (auto toast = shown_toast())
    out("toast", toast->message + (toast->is_error ? " [error]" : " [plain]"));
  else
    out("toast", "none");
}

Status store_record(const std::vector<std::string>& a) {
  // store ID REFRESH EMAIL UID EXPIRES_AT CREATED_AT [HARDWARE_ID]
  if (a.size() < 6) return Error("store needs six arguments");
  AuthToken token;
  token.id_token = a[0];
  token.refresh_token = a[1];
  token.email = a[2];
  token.uid = a[3];
  // Both times must be numbers, since std::stoll throws on other text.
  token.expires_at = std::stoll(a[4]);
  token.created_at = std::stoll(a[5]);
  token.hardware_id = a.size() > 6 ? a[6] : "hw-test";
  // Held until the function returns, so the delete, the flag reset and the store happen under one
  // lock.
  auto db = get_database().lock();
  (void)delete_auth_token(*db);  // so the given created_at is the one kept
  (void)set_setting(*db, "menu_rebuild_needed", "false");
  return store_auth_token(*db, token);
}

int run(const std::string& command, const std::vector<std::string>& a) {
  // A missing argument becomes an empty string and reaches the operation as such, so a test can
  // leave out trailing arguments.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };

  if (command == "store") {
    auto stored = store_record(a);
    if (!stored) return fail_with(stored.error());
    out("ok", "stored");
    return 0;
  }
  if (command == "state") {
    print_state();
    return 0;
  }
  if (command == "validate") {
    // A refused token is not an error here: Revoked or Expired arrives as a verdict, and only a
    // failure to reach any verdict goes to fail_with.
    auto verdict = validate_token(arg(0));
    if (!verdict) return fail_with(verdict.error());
    out("verdict", kind_name(verdict->kind));
    if (verdict->user) out("user", user_json(*verdict->user).dump());
    if (verdict->kind == TokenValidation::Kind::ApiError) out("text", verdict->message);
    return 0;
  }
  if (command == "validate-user") {
    auto user = validate_token_and_get_user(arg(0));
    if (!user) return fail_with(user.error());
    out("user", user_json(*user).dump());
    return 0;
  }
  if (command == "refresh") {
    // No early return on failure: the state printed below shows what a failed refresh did to the
    // stored sign-in.
    auto renewed = refresh_id_token_blocking(arg(0));
    if (!renewed)
      fail_with(renewed.error());
    else
      out("renewed", record_json(*renewed).dump());
    print_state();
    return 0;
  }
  if (command == "ensure") {
    auto token = ensure_valid_token();
    if (!token)
      fail_with(token.error());
    else
      out("token", record_json(*token).dump());
    print_state();
    return 0;
  }
  if (command == "check") {
    // Filled by the call and not looked at; what matters is the answer and the record that
    // print_state reads back from the database.
    AuthToken ignored;
    auto valid = check_token_validity(ignored);
    if (!valid)
      fail_with(valid.error());
    else
      out("result", *valid ? "true" : "false");
    print_state();
    return 0;
  }
  if (command == "fetch") {
    auto token = fetch_refresh_token_blocking(arg(0));
    if (!token) return fail_with(token.error());
    out("refresh_token", *token);
    return 0;
  }
  if (command == "acquire") {
    auto acquired = acquire_missing_refresh_token();
    if (!acquired)
      fail_with(acquired.error());
    else
      out("ok", "acquired");
    print_state();
    return 0;
  }
  if (command == "verify") {
    auto result = verify_device_detailed(arg(0), arg(1));
    // get_if gives null when the variant holds the other type, so the std::get below is reached
    // only for a DeviceVerifyError.
    if (auto* verified = std::get_if<DeviceVerification>(&result)) {
      out("registered", verified->registered ? "true" : "false");
      out("registration_token", verified->registration_token.value_or("none"));
    } else {
      const auto& failure = std::get<DeviceVerifyError>(result);
      out("failure", failure.kind == DeviceVerifyError::Kind::NotFound       ? "NotFound"
                     : failure.kind == DeviceVerifyError::Kind::Deregistered ? "Deregistered"
                                                                             : "Failed");
      if (failure.kind == DeviceVerifyError::Kind::Failed) out("text", failure.message);
    }
    return 0;
  }
  if (command == "register") {
    // register ID HW VERSION [SETTINGS_JSON]
    std::optional<DeviceSettings> settings;
    // With three arguments the settings stay absent, which differs from passing {}: that sends
    // settings with all three switches true and no host name.
    if (a.size() > 3) {
      const json given = json::parse(a[3]);
      settings.emplace();
      if (given.contains("hostname")) settings->hostname = given["hostname"].get<std::string>();
      settings->enabled = given.value("enabled", true);
      settings->cloud_sync_enabled = given.value("cloud_sync_enabled", true);
      settings->show_popup = given.value("show_popup", true);
    }
    auto registered = register_device(arg(0), arg(1), arg(2), settings);
    if (!registered) return fail_with(registered.error());
    out("device_id", registered->device_id);
    out("registered_at", registered->registered_at);
    out("last_seen", registered->last_seen);
    out("registration_token", registered->registration_token.empty() ? "none" : registered->registration_token);
    return 0;
  }
  if (command == "track") {
    // track ID EVENT [METADATA_JSON]: returns at once; the test says when
    // the fake has the request, then the process may end.
    std::optional<json> metadata;
    if (a.size() > 2) metadata = json::parse(a[2]);
    track_usage(arg(0), arg(1), std::move(metadata));
    out("returned", "yes");
    // Blocks until a line arrives or stdin is closed, which keeps the process alive while the
    // event is sent in the background.
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (command == "startup-passes") {
    // Both automatic sign-in passes of start-up, as the program runs them.
    check_stored_sign_in_at_startup();
    evaluate_startup_auth_state();
    print_state();
    return 0;
  }
  if (command == "sso") {
    auto url = sso_redirect_blocking(arg(0), arg(1));
    if (!url) return fail_with(url.error());
    out("url", *url);
    return 0;
  }
  if (command == "pending") {
    // Each run handles one command, so the record must outlive this process for a later
    // require-pending run to find it.
    record_sign_in_started();
    out("ok", "pending");
    return 0;
  }
  if (command == "require-pending") {
    auto pending = require_pending_sign_in();
    // Only yes or no is printed here, not the reason for a refusal; a toast, if one was raised,
    // appears in the state.
    out("pending", pending ? "yes" : "no");
    print_state();
    return 0;
  }
  if (command == "sign-in-url") {
    out("url", sign_in_page_url(arg(0), arg(1)));
    return 0;
  }
  write_stderr_line("unknown command: " + command);
  return 2;
}

}  // namespace

int main() {
  wire_subsystems();
  std::vector<std::string> arguments = process_arguments();
  // Argument 0 is the program itself.
  size_t next = 1;
  // Options count only before the command. An unknown one, or --now without a value, stops the
  // loop and is taken as the command: "auth_helper --now" ends as an unknown command with exit
  // code 2.
  while (next < arguments.size() && arguments[next].rfind("--", 0) == 0) {
    if (arguments[next] == "--now" && next + 1 < arguments.size()) {
      g_fixed_now = std::stoll(arguments[next + 1]);
      // Copies the hooks in force and replaces only the clock, so the others stay as they were.
      AccountHooks hooks = account_hooks();
      hooks.now = fixed_now;
      set_account_hooks(std::move(hooks));
      next += 2;
    } else if (arguments[next] == "--debug") {
      enable_debug_log();
      ++next;
    } else {
      break;
    }
  }
  if (next >= arguments.size()) {
    write_stderr_line("usage: auth_helper [--now UNIX] [--debug] COMMAND ARGS...");
    return 2;
  }
  init_toast_channel();
  const std::string command = arguments[next];
  // When the command is the last argument this range is empty, not out of bounds.
  std::vector<std::string> rest(arguments.begin() + static_cast<long>(next) + 1, arguments.end());
  // The code is kept and returned after the wait, because background threads do not outlive main.
  const int code = run(command, rest);
  // Forced sign-outs report in the background; let them reach the fake.
  wait_for_usage_events(std::chrono::seconds(15));
  return code;
}
