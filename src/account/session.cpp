#include "session.h"

#include <windows.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "account_hooks.h"
#include "auth.h"
#include "clock.h"
#include "config.h"
#include "console.h"
#include "hook.h"
#include "logging.h"
#include "menu_request.h"
#include "settings.h"
#include "text.h"
#include "toast.h"
#include "trigger_lookup.h"

namespace brevora {
namespace {

constexpr int64_t kEarlyRefreshSeconds = 300;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kNoRefreshToastWindowSeconds = 4;
// How long sign-out waits for a sync already under way (a first sync of a
// thousand triggers takes minutes): the tray answers nothing meanwhile.
constexpr std::chrono::seconds kRunningSyncWait{10};

// After an answer that was dropped because the sign-in changed meanwhile:
// the state of whatever is stored now, with nothing shown.
SessionState state_of_stored_sign_in() {
  return load_stored_auth_token() ? SessionState::SignedIn : SessionState::SignedOut;
}

std::optional<std::string> stored_email() {
  auto token = load_stored_auth_token();
  if (!token || token->email.empty()) return std::nullopt;
  return token->email;
}

std::string session_time_text(int64_t unix_seconds) {
  auto text = format_utc_time(unix_seconds);
  return text ? *text + " UTC" : std::to_string(unix_seconds) + " (Unix timestamp)";
}

// The forced sign-outs of the check: the sign-in `token` goes and the tray
// shows "Sign in" again. False, with nothing done, when another sign-in (or
// none) is stored by now.
bool end_session(const AuthToken& token, std::string_view toast, bool is_error) {
  auto deleted = delete_stored_sign_in(token);
  if (deleted && !*deleted) return false;
  request_menu_rebuild();
  show_toast(std::string(toast), is_error);
  return true;
}

// The first moment, in this run, at which an expired sign-in without a
// refresh token was met; the toast for it is shown only close to it, so a
// burst of commands shows it once rather than a trail of them later.
std::once_flag g_no_refresh_once;
std::atomic<int64_t> g_no_refresh_first{0};

bool within_no_refresh_toast_window() {
  std::call_once(g_no_refresh_once, [] { g_no_refresh_first.store(auth_now()); });
  return auth_now() - g_no_refresh_first.load() <= kNoRefreshToastWindowSeconds;
}

// An expired ID token: only a verdict on the refresh token ends the session.
// Offline, or with an answer that decides nothing, the record stays for the
// next try; ending the session here would also skip sign-out's reset.
SessionState renew_expired_token(const AuthToken& token) {
  log_debug("Token expired, attempting refresh from stored refresh token...");
  auto renewed = refresh_id_token_blocking(token.refresh_token);
  if (renewed) {
    auto stored = replace_stored_sign_in(token, *renewed);
    if (!stored) {
      log_debug("[ERROR] Failed to store refreshed token: " + stored.error().full_message());
      return SessionState::SignedOut;
    }
    if (!*stored) return state_of_stored_sign_in();
    log_debug("Expired token refreshed successfully\n- User: " + renewed->email +
              "\n- New expiration: " + session_time_text(renewed->expires_at));
    return SessionState::SignedIn;
  }
  const std::string error = renewed.error().full_message();
  switch (classify_refresh_failure(renewed.error())) {
    case RefreshFailure::AccountDisabled:
      log_debug("User account disabled detected from refresh error\n- Error: " + error + "\n- Forcing sign-out");
      if (!end_session(token, "Your account has been disabled. Please contact support.", true))
        return state_of_stored_sign_in();
      return SessionState::SignedOut;
    case RefreshFailure::TokenRejected:
      log_debug("Failed to refresh expired token: " + error + "\n- User must re-authenticate");
      if (!end_session(token, "Your session has expired. Please sign in again.", false))
        return state_of_stored_sign_in();
      return SessionState::SignedOut;
    case RefreshFailure::NetworkTrouble:
    case RefreshFailure::Undecided:
      break;
  }
  log_debug("Failed to refresh expired token, keeping the sign-in (service out of reach or no verdict): " + error);
  return SessionState::Unreachable;
}

}  // namespace

// ---- Session check -----------------------------------------------------------------

SessionState refresh_session_if_needed() {
  const std::optional<AuthToken> token = load_stored_auth_token();
  if (!token) return SessionState::SignedOut;

  const int64_t now = auth_now();
  if (is_session_expired(token->created_at)) {
    log_debug("Session expired (" + std::to_string((now - token->created_at) / kSecondsPerDay) +
              " days old, max 30 days) - user must re-authenticate\n- User: " + token->email +
              "\n- Session created: " + session_time_text(token->created_at));
    end_session(*token, "Your session has expired after 30 days. Please sign in again.", false);
    return SessionState::SignedOut;
  }

  const int64_t remaining = token->expires_at - now;
  const int64_t minutes = remaining / 60;  // truncated toward zero
  const bool has_refresh_token = !token->refresh_token.empty();
  if (remaining < kEarlyRefreshSeconds && has_refresh_token) {
    log_debug("Token expiring soon (in " + std::to_string(minutes) + " minutes), proactively refreshing...");
    auto renewed = refresh_id_token_blocking(token->refresh_token);
    if (renewed) {
      auto stored = replace_stored_sign_in(*token, *renewed);
      if (!stored)
        log_debug("[ERROR] Failed to store proactively refreshed token: " + stored.error().full_message());
      else if (!*stored)
        return state_of_stored_sign_in();
      else
        log_debug("Token proactively refreshed successfully (was expiring in " + std::to_string(minutes) + " minutes)");
      return SessionState::SignedIn;
    }
    log_debug("Proactive token refresh failed (token still valid for " + std::to_string(minutes) +
              " minutes): " + renewed.error().full_message());
  }

  if (!is_expired(token->expires_at)) return SessionState::SignedIn;
  if (has_refresh_token) return renew_expired_token(*token);

  log_debug("Token expired and no refresh token available - removing token and requiring re-authentication");
  delete_stored_auth_token();
  request_menu_rebuild();
  if (within_no_refresh_toast_window())
    show_toast("Your session has expired. Please sign in again to stay logged in across app restarts.", false);
  return SessionState::SignedOut;
}

void show_account_unreachable_toast() { show_toast(kAccountUnreachableToast, true); }

// ---- E-mail of the signed-in user --------------------------------------------------

namespace {

std::optional<std::string> email_after_refresh(const AuthToken& token) {
  log_debug("Token expired in get_authenticated_user_email, attempting automatic refresh...");
  auto renewed = refresh_id_token_blocking(token.refresh_token);
  if (!renewed) {
    const std::string error = renewed.error().full_message();
    log_debug("Token refresh failed in get_authenticated_user_email: " + error);
    if (error.find("TOKEN_EXPIRED") != std::string::npos || error.find("INVALID_REFRESH_TOKEN") != std::string::npos) {
      if (!end_session(token, "Your session has expired. Please sign in again.", false)) return stored_email();
    }
    return std::nullopt;
  }
  auto stored = replace_stored_sign_in(token, *renewed);
  if (!stored) {
    log_debug("[ERROR] Failed to store refreshed token: " + stored.error().full_message());
    return std::nullopt;
  }
  if (!*stored) return stored_email();
  return renewed->email;
}

std::optional<std::string> email_from_api(AuthToken token) {
  log_debug("Email is empty in stored token, attempting to fetch from API...");
  auto user = validate_token_and_get_user_blocking(token.id_token);
  if (!user) {
    const std::string line = "Failed to retrieve email from API: " + user.error().full_message();
    write_stderr_line(line);
    log_debug(line);
    return std::nullopt;
  }
  const std::string email = email_or_empty(*user);
  write_stderr_line("Retrieved email from API: " + email);
  log_debug("Retrieved email from API: " + email);
  auto stored = update_stored_sign_in(token, [&](const AuthToken& current) {
    AuthToken with_email = current;
    with_email.email = email;
    return std::optional<AuthToken>(std::move(with_email));
  });
  if (!stored) {
    const std::string line = "Failed to update token with email: " + stored.error().full_message();
    write_stderr_line(line);
    log_debug(line);
  } else if (!*stored) {
    return stored_email();
  } else {
    log_debug("Successfully updated stored token with email");
  }
  return email;
}

}  // namespace

std::optional<std::string> get_authenticated_user_email() {
  const std::optional<AuthToken> token = load_stored_auth_token();
  if (!token) {
    log_debug("No token found in database");
    return std::nullopt;
  }
  const bool expired = is_expired(token->expires_at);
  const bool session_over = is_session_expired(token->created_at);
  const bool has_refresh_token = !token->refresh_token.empty();
  if (debug_log_enabled()) {
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    log_debug("get_authenticated_user_email: token exists, email='" + token->email + "', is_expired=" + flag(expired) +
              ", has_refresh_token=" + flag(has_refresh_token) + ", is_session_expired=" + flag(session_over));
  }
  if (session_over) {
    log_debug("Session expired after 30 days (" + std::to_string((auth_now() - token->created_at) / kSecondsPerDay) +
              " days old) - user is not authenticated");
    end_session(*token, "Your session has expired after 30 days. Please sign in again.", false);
    return std::nullopt;
  }
  if (expired && !has_refresh_token) {
    log_debug("Token expired and no refresh token - clearing token and requiring sign-in");
    end_session(*token, "Your session expired. Please sign in again to enable automatic token refresh.", false);
    return std::nullopt;
  }
  if (expired) return email_after_refresh(*token);
  if (!token->email.empty()) return token->email;
  return email_from_api(*token);
}

// ---- Sign-out ----------------------------------------------------------------------

namespace {

// One step: a statement, a setting of this subsystem or the store's, or the
// reset of a subsystem that keeps its own settings (its errors already say
// which setting failed).
struct ResetStep {
  const char* sql;
  const char* setting;
  const char* value;
  Status (*owner_reset)(Connection& db);
  const char* error;
};

// The order matters only for what a failure leaves behind: the account's
// data goes first, the bookkeeping after it.
constexpr ResetStep kResetSteps[] = {
    {"DELETE FROM mappings", nullptr, nullptr, nullptr, "Failed to clear mappings"},
    {"DELETE FROM auth_tokens", nullptr, nullptr, nullptr, "Failed to clear auth tokens"},
    {"DELETE FROM pin_auth", nullptr, nullptr, nullptr, "Failed to clear PIN auth"},
    {nullptr, kSyncQueueSetting, "[]", nullptr, "Failed to clear sync queue"},
    {nullptr, nullptr, nullptr, reset_sync_totals, nullptr},
    {nullptr, kSyncLastErrorSetting, "", nullptr, "Failed to clear sync error"},
    {nullptr, nullptr, nullptr, forget_update_record, nullptr},
    {nullptr, kEnabledSetting, "false", nullptr, "Failed to reset enabled state"},
    {nullptr, kShowPopupSetting, "true", nullptr, "Failed to reset show_popup state"},
};

void send_sign_out_event() {
  const std::optional<AuthToken> token = load_stored_auth_token();
  if (token && !is_expired(token->expires_at)) track_usage(token->id_token, "sign_out");
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) list += ", ";
    list += nlohmann::json(texts[i]).dump();
  }
  return list + "]";
}

Result<CloudSyncOutcome> final_sync() {
  AuthToken token;
  {
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    if (!stored) return Error("Failed to get auth token", std::move(stored).error());
    if (!stored->has_value()) return Error("No auth token found");
    token = std::move(**stored);
  }
  if (is_expired(token.expires_at)) return Error("Auth token expired, cannot sync");
  // The reload after the reset brings the typing engine up to date.
  auto cloud = open_cloud_session(token.id_token, token.uid, TriggerReload::No);
  if (!cloud) return Error("Failed to initialize cloud sync", std::move(cloud).error());
  (void)(*cloud)->update_device_registration();
  auto synced = (*cloud)->sync_triggers(std::chrono::steady_clock::now() + kRunningSyncWait);
  if (!synced) return Error("Failed to perform final sync", std::move(synced).error());
  if (synced->busy) return Error("a sync already under way did not end in time");
  return synced;
}

// Why the final sync did not bring every local change to the cloud, for
// the user; nothing when it did.
std::optional<std::string> run_final_sync(const std::string& user) {
  auto synced = final_sync();
  if (!synced) {
    const std::string error = synced.error().full_message();
    write_stderr_line("[WARN] [SIGN_OUT] Final sync failed (non-blocking): " + error);
    log_debug("[WARN] Final sync before sign-out failed: " + error + " - User: " + user);
    return synced.error().message();
  }
  if (!synced->errors.empty())
    write_stderr_line("[WARN] [SIGN_OUT] Final sync completed with errors: " + quoted_list(synced->errors));
  log_debug("Final sync before sign-out completed successfully - User: " + user);
  if (synced->failure) return synced->failure->message();
  if (!synced->errors.empty()) return synced->errors.front();
  return std::nullopt;
}

// The local changes that the final sync could not push exist only in the
// dated copy now; the user has to know that, not just the error stream.
void show_final_sync_missed(const std::string& reason) {
  show_toast("Signed out, but the final sync could not run: " + reason +
                 ". Your triggers are kept in a dated copy of the database in the config folder.",
             true);
}

// Typing goes off without asking for a sync: a sync started now could write
// the old account's triggers and statistics back. The setting is already
// "false" (the reset wrote it); the reload then switches typing on again.
void switch_typing_off_after_reset() { get_hook_state().set_enabled(false); }

void reload_configuration(const std::string& user) {
  if (auto saved = save_config(default_config()); !saved)
    write_stderr_line("[WARN] [SIGN_OUT] Failed to save default config: " + saved.error().full_message());
  auto config = load_config();
  if (!config) {
    write_stderr_line("[WARN] [SIGN_OUT] Failed to reload config in hook: " + config.error().full_message());
  } else {
    const bool enabled = config->enabled;
    const bool changed =
        get_hook_state().set_enabled(enabled, SharedHookState::SwitchSave::No, std::move(*config)).changed();
    // Read outside the engine's lock, which every key takes.
    get_hook_state().reload_triggers();
    if (changed) request_cloud_sync();
  }
  log_debug("Sign-out successful: User " + user + " signed out successfully - application reset to new install state");
}

}  // namespace

Result<std::filesystem::path> back_up_database_before_sign_out(Connection& db,
                                                               const std::filesystem::path& database_path) {
  // Its own name: the reload after the reset takes the usual start-up copy
  // within the same second, which must not replace this one.
  SYSTEMTIME t;
  GetLocalTime(&t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u%02u%02u_%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  const auto target = database_path.parent_path() / to_wide("config.backup." + std::string(stamp) + ".sign-out.db");
  if (auto copied = db.backup_to(target); !copied)
    return Error("Failed to back up the database before sign-out", std::move(copied).error());
  rotate_database_backups(database_path.parent_path(), kDatabaseBackupsKept);
  return target;
}

Status reset_account_data(Connection& db) {
  // A half-done reset would leave a sign-out that reports failure with the
  // triggers or the sign-in already gone.
  auto savepoint = Savepoint::begin(db);
  if (!savepoint) return std::move(savepoint).error();
  // First: with the record gone no later sync can take the cleared table
  // for deletions.
  if (Status cleared = forget_sync_record(db); !cleared)
    return Error("Failed to clear the synced-trigger record", std::move(cleared).error());
  for (const ResetStep& step : kResetSteps) {
    if (step.owner_reset) {
      if (Status done = step.owner_reset(db); !done) return done;
      continue;
    }
    Status done = step.sql ? db.execute(step.sql) : set_setting(db, step.setting, step.value);
    if (!done) return Error(step.error, std::move(done).error());
  }
  return savepoint->release();
}

Status reset_for_sign_out(const DatabaseHandle& database, const std::filesystem::path& database_path) {
  {
    auto db = database.lock();
    if (auto copied = back_up_database_before_sign_out(*db, database_path); !copied) return std::move(copied).error();
    if (auto reset = reset_account_data(*db); !reset) return reset;
  }
  switch_typing_off_after_reset();
  clear_queued_conflicts();
  return success();
}

void sign_out() {
  log_debug("User-initiated sign-out process started");
  const std::string user = get_authenticated_user_email().value_or("unknown");
  std::optional<std::string> sync_missed;
  switch (refresh_session_if_needed()) {
    case SessionState::SignedIn:
      send_sign_out_event();
      sync_missed = run_final_sync(user);
      break;
    case SessionState::Unreachable:
      write_stderr_line("[WARN] [SIGN_OUT] Final sync skipped: the sign-in service could not be reached");
      log_debug("Sign-out: the sign-in service could not be reached, skipping final sync - User: " + user);
      sync_missed = "the sign-in service could not be reached";
      break;
    case SessionState::SignedOut:
      log_debug("Sign-out: User not authenticated, skipping final sync");
      break;
  }
  auto path = get_database_path();
  Status reset = path ? reset_for_sign_out(get_database(), *path)
                      : Status(Error("Failed to back up the database before sign-out", std::move(path).error()));
  if (!reset) {
    // Only the failing step's own message: its cause is database detail.
    const std::string error = reset.error().message();
    log_debug("Sign-out failed: Failed to reset application during sign out - User: " + user + " - Error: " + error);
    write_stderr_line("[ERROR] [SIGN_OUT] Failed to reset application: " + error);
    show_toast("Failed to sign out: " + error + ". Your triggers and settings were left as they were.", true);
    return;
  }
  reload_configuration(user);
  if (sync_missed) show_final_sync_missed(*sync_missed);
}

}  // namespace brevora
