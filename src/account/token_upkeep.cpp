// Session upkeep: the stored sign-in kept valid, checked with the maker's
// API, and completed with a refresh token when it lacks one.
#include "auth.h"

#include <nlohmann/json.hpp>

#include "auth_api.h"
#include "auth_detail.h"
#include "clock.h"
#include "console.h"
#include "database.h"
#include "logging.h"
#include "menu_request.h"
#include "text.h"
#include "toast_queue.h"
#include "usage_events.h"

namespace brevora {

using auth_detail::delete_if_same_sign_in;
using auth_detail::format_expiry;
using auth_detail::format_remaining;
using auth_detail::names_disabled_account;
using auth_detail::names_rejected_refresh_token;
using nlohmann::json;

namespace {

// The database guard lives until this function returns, so callers hold no lock while they make
// their network calls. A database with no stored sign-in is an error here, not an empty success.
Result<AuthToken> load_required_token() {
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  if (!stored) return std::move(stored).error();
  if (!stored->has_value()) return Error("No authentication token found");
  return std::move(**stored);
}

// Stores `renewed` over the sign-in `from` it renews. A sign-in that
// changed meanwhile gives sign_in_changed_error; a failed store `failure`.
Status store_over(const AuthToken& from, const AuthToken& renewed, const char* failure) {
  // The result has two layers: an outer error means the store itself failed, while an inner false
  // means the stored sign-in no longer matched `from` and the renewed record was not put in its
  // place.
  auto stored = replace_stored_sign_in(from, renewed);
  if (!stored) return Error(failure, std::move(stored).error());
  if (!*stored) return sign_in_changed_error();
  return success();
}

enum class Rebuild : bool { No, Yes };

// Ends the sign-in `token` when it is still the stored one; false (and
// nothing done) when it is not.
bool sign_out(const AuthToken& token, Rebuild rebuild, const char* toast, bool toast_is_error = false) {
  // The delete comes first and decides the rest: if the stored sign-in is a different one, the
  // user sees no toast and the menu is not rebuilt. A null `toast` signs out silently.
  if (!delete_if_same_sign_in(token)) return false;
  if (rebuild == Rebuild::Yes) request_menu_rebuild();
  if (toast) show_toast(toast, toast_is_error);
  return true;
}

// The verdict "signed out" on `token`, or the dropped answer of a sign-in
// that changed meanwhile.
Result<bool> signed_out_unless_changed(bool signed_out) {
  // The value flips: a completed sign-out (true) becomes the answer false, "not signed in", while
  // false becomes an error, so callers can't mistake a changed sign-in for a verdict.
  if (!signed_out) return sign_in_changed_error();
  return false;
}

// Works from the caller's copy of the token, because the stored record is already deleted when
// this runs. With `only_unexpired` set, an expired token sends nothing; otherwise an empty id
// token is the only thing that stops the event.
void send_forced_sign_out(const AuthToken& token, const char* reason, bool only_unexpired) {
  if (token.id_token.empty()) return;
  if (only_unexpired && is_expired(token)) return;
  track_usage(token.id_token, "forced_sign_out", json{{"reason", reason}});
}

constexpr const char* kToastSessionExpired = "Your session has expired. Please sign in again.";
constexpr const char* kToastSignedOut = "Your session has been signed out. Please sign in again.";
constexpr const char* kToastSessionInvalid = "Your session is invalid. Please sign in again.";
constexpr const char* kToastAccountDisabled = "Your account has been disabled. Please contact support.";
constexpr const char* kToastNoRefreshToken =
    "Your session expired. Please sign in again to enable automatic token refresh.";

std::string optional_time(const std::optional<int64_t>& value) {
  return value ? format_expiry(*value) : std::string("Never");
}

}  // namespace

// Judges the session's age first, then the token's remaining lifetime, and goes to the network
// only when fewer than 300 seconds are left. The token it returns is either the stored one,
// unchanged, or a renewed one that has already been stored.
Result<AuthToken> ensure_valid_token() {
  auto loaded = load_required_token();
  if (!loaded) return std::move(loaded).error();
  AuthToken token = std::move(*loaded);
  const int64_t now = auth_now();

  // This must come before the lifetime check, or a refresh would carry a session past its age
  // limit. The logged age is whole days: 2,700,000 seconds / 86,400 gives 31.
  if (is_session_expired(token)) {
    log_debug("Session expired (" + std::to_string((now - token.created_at) / 86'400) +
              " days old, max 30 days) - user must re-authenticate (user: " + token.email + ", created at " +
              format_expiry(token.created_at) + ")");
    {
      // The inner block ends the database guard before the menu rebuild is requested. A failed
      // delete returns at once, without a rebuild.
      auto db = get_database().lock();
      if (auto deleted = delete_auth_token(*db); !deleted)
        return Error("Failed to remove expired session token", std::move(deleted).error());
    }
    request_menu_rebuild();
    return Error("Session expired after 30 days. Please sign in again.");
  }

  const int64_t remaining = token.expires_at - now;
  // With exactly 300 seconds left the token is returned as it is; with 299 it is refreshed, so a
  // caller doesn't receive a token about to lapse in the middle of its request.
  if (remaining >= 300) {
    log_debug("Token is still valid (user: " + token.email + ", expires at " + format_expiry(token.expires_at) + ", " +
              format_remaining(remaining) + " left)");
    return token;
  }
  // 299 seconds left is logged as "4m 59s". Zero or less takes the other branch, where the sign is
  // turned: -45 reads as "45s ago".
  if (remaining > 0)
    log_debug("Token expires soon (in " + std::to_string(remaining / 60) + "m " + std::to_string(remaining % 60) +
              "s), refreshing...");
  else
    log_debug("Token expired (" + std::to_string(-remaining) + "s ago), refreshing...");

  // This fails even if the token still has a few minutes to run. The stored record stays as it is.
  if (token.refresh_token.empty())
    return Error("Token is expiring but no refresh token available. User must re-authenticate.");

  // No database lock is held during this blocking call, so the stored sign-in can change while it
  // runs. That is why the outcomes below compare against `token` before they write or delete.
  auto refreshed = refresh_id_token_blocking(token.refresh_token);
  if (refreshed) {
    // The renewed token reaches the caller only once it is stored; a failed store or a changed
    // sign-in fails the whole call.
    if (Status stored = store_over(token, *refreshed, "Failed to store refreshed token"); !stored)
      return std::move(stored).error();
    log_debug("Token refreshed and stored successfully! (user: " + refreshed->email + ", old expiry " +
              format_expiry(token.expires_at) + ", new expiry " + format_expiry(refreshed->expires_at) + ", " +
              format_remaining(refreshed->expires_at - auth_now()) + " left)");
    return refreshed;
  }
  // Network trouble is ruled out first, so being offline can't delete the sign-in. Only an answer
  // that names the refresh token as rejected does.
  if (!is_network_trouble(refreshed.error()) && names_rejected_refresh_token(refreshed.error(), true)) {
    log_debug("Refresh token invalid in ensure_valid_token - removing token and requiring re-authentication: " +
              refreshed.error().full_message());
    // Three outcomes are kept apart: the delete failed, the sign-in changed meanwhile, or it was
    // removed. Only the last one shows the toast.
    auto deleted = delete_stored_sign_in(token);
    if (!deleted) return Error("Failed to remove invalid refresh token", std::move(deleted).error());
    if (!*deleted) return sign_in_changed_error();
    show_toast(kToastSessionExpired, false);
    return Error("Refresh token is invalid or revoked. User must re-authenticate.");
  }
  // Offline or an answer that decides nothing: the user stays signed in.
  return std::move(refreshed).error();
}

namespace {

// Step 4 of the check: the verdict on the record in hand.
Result<bool> apply_first_verdict(const AuthToken& token, TokenValidation verdict);
// The service said the token has expired: refresh and judge the new one.
Result<bool> refresh_after_expired_verdict(const AuthToken& token);

// True means the user stays signed in, false that they must sign in again, and an error that the
// verdict could not be applied, for example because the stored sign-in changed after it was
// loaded.
Result<bool> apply_first_verdict(const AuthToken& token, TokenValidation verdict) {
  switch (verdict.kind) {
    case TokenValidation::Kind::Valid: {
      AuthToken validated = token;
      // The time is read once, outside the callback, so the stored stamp and the logged one agree.
      validated.last_validation_at = auth_now();
      // Over the record as it is stored now: a renewal made meanwhile stays.
      auto stored = update_stored_sign_in(token, [&](const AuthToken& current) {
        // Starts from `current` and changes one field. Starting from `token` would write back the
        // old tokens over a renewal made while the API was answering.
        AuthToken stamped = current;
        stamped.last_validation_at = validated.last_validation_at;
        return std::optional<AuthToken>(std::move(stamped));
      });
      if (!stored) return Error("Failed to update validation timestamp", std::move(stored).error());
      if (!*stored) return sign_in_changed_error();
      // The test saves building this long message when debug logging is off.
      if (debug_log_enabled())
        log_debug("Token validation successful! (user: " + token.email + ", expires at " +
                  format_expiry(token.expires_at) + ", " + format_remaining(token.expires_at - auth_now()) +
                  " left, last validation " + optional_time(validated.last_validation_at) + ", last refresh " +
                  optional_time(token.last_refresh_at) +
                  ", refresh token: " + (token.refresh_token.empty() ? "absent" : "present") + ")");
      return true;
    }
    case TokenValidation::Kind::Revoked:
      log_debug("Token revoked - user signed out centrally");
      // The event follows the sign-out, so a sign-in that changed meanwhile reports nothing.
      if (!sign_out(token, Rebuild::Yes, kToastSignedOut)) return sign_in_changed_error();
      send_forced_sign_out(token, "revoked", true);
      return false;
    case TokenValidation::Kind::Invalid:
      log_debug("Token invalid - malformed or missing authorization");
      if (!sign_out(token, Rebuild::Yes, kToastSessionInvalid)) return sign_in_changed_error();
      // Passing false reports this sign-out even when the token has expired, unlike the revoked
      // case above.
      send_forced_sign_out(token, "invalid", false);
      return false;
    case TokenValidation::Kind::UserDisabled:
      log_debug("User account disabled - forcing sign-out");
      return signed_out_unless_changed(sign_out(token, Rebuild::Yes, kToastAccountDisabled, true));
    case TokenValidation::Kind::Expired:
      return refresh_after_expired_verdict(token);
    // Leaves the switch for the shared ending below, which returns true without touching the
    // stored record, so `last_validation_at` keeps its old value.
    case TokenValidation::Kind::ApiError:
      break;
  }
  log_debug("Token validation API error (non-fatal) - preserving token for offline mode " +
            std::string(token.refresh_token.empty() ? "(no refresh token available)"
                                                    : "(will attempt refresh on next check)") +
            ": " + verdict.message);
  return true;
}

// The renewed record stays in memory until the API has judged it, and is stored only on outcomes
// that keep the user signed in. Until then the database still holds `token`, so every store and
// sign-out here must compare against `token`, not against the renewed record.
Result<bool> refresh_after_expired_verdict(const AuthToken& token) {
  log_debug("Token expired, attempting refresh...");
  // False does not imply a deleted record here: the user gets a toast, but the stored sign-in is
  // left in place.
  if (token.refresh_token.empty()) {
    log_debug("No refresh token available - user must re-authenticate");
    show_toast(kToastNoRefreshToken, false);
    return false;
  }
  log_debug("Refreshing expired token (old expiration: " + format_expiry(token.expires_at) + ")");
  auto refreshed = refresh_id_token_blocking(token.refresh_token);
  if (!refreshed) {
    const Error& error = refreshed.error();
    log_debug("Token refresh failed: " + error.full_message());
    if (is_network_trouble(error)) return true;
    // Tested before the rejected-token case, so an error that matches both shows the
    // disabled-account message.
    if (names_disabled_account(error))
      return signed_out_unless_changed(sign_out(token, Rebuild::Yes, kToastAccountDisabled, true));
    if (names_rejected_refresh_token(error, false)) {
      if (!sign_out(token, Rebuild::Yes, kToastSessionExpired)) return sign_in_changed_error();
      // The service called the token expired, but this test uses the program's own is_expired: the
      // event goes out only if that still counts the token as unexpired.
      send_forced_sign_out(token, "refresh_token_invalid", true);
      return false;
    }
    // An error that fits none of the cases above does not end the session. The old record stays
    // stored, so a later check can try the refresh again.
    return true;
  }

  auto verdict = validate_token_blocking(refreshed->id_token);
  if (!verdict) {
    // The renewed record is good for as long as the secure-token service
    // said; an unanswered check must not throw it away.
    log_debug("Validation of the refreshed token could not be completed - keeping the renewed sign-in: " +
              verdict.error().full_message());
    if (Status stored = store_over(token, *refreshed, "Failed to store refreshed token"); !stored)
      return std::move(stored).error();
    return true;
  }
  switch (verdict->kind) {
    case TokenValidation::Kind::Valid:
      log_debug("Token refreshed and validated successfully!");
      if (Status stored = store_over(token, *refreshed, "Failed to store refreshed token"); !stored)
        return std::move(stored).error();
      return true;
    case TokenValidation::Kind::Revoked:
      log_debug("Refreshed token is revoked - user must re-authenticate");
      if (!sign_out(token, Rebuild::Yes, kToastSignedOut)) return sign_in_changed_error();
      // The event carries the renewed id token, since the old one was just judged expired. The
      // sign-out above still names `token`, because the renewed record was never stored.
      send_forced_sign_out(*refreshed, "revoked", false);
      return false;
    case TokenValidation::Kind::Invalid:
      log_debug("Refreshed token is invalid - user must re-authenticate");
      // The stored record is deleted without a toast or a menu rebuild; the caller learns of it
      // only from the returned false.
      return signed_out_unless_changed(sign_out(token, Rebuild::No, nullptr));
    case TokenValidation::Kind::UserDisabled:
      log_debug("User account disabled - forcing sign-out");
      return signed_out_unless_changed(sign_out(token, Rebuild::Yes, kToastAccountDisabled, true));
    case TokenValidation::Kind::Expired:
      log_debug("Refreshed token is already expired - unexpected");
      return false;
    case TokenValidation::Kind::ApiError:
      break;
  }
  // An answer that decides nothing (a 5xx, an unknown code): the renewed
  // record is stored and the user stays signed in.
  log_debug("Refreshed token validation failed - keeping the renewed sign-in: " + verdict->message);
  if (Status stored = store_over(token, *refreshed, "Failed to store refreshed token"); !stored)
    return std::move(stored).error();
  return true;
}

}  // namespace

// Refreshes a locally expired token first, then asks the API about whichever token is in hand and
// passes the answer to apply_first_verdict. True, false and error mean the same as there.
Result<bool> check_token_validity(const AuthToken&) {
  // The caller's copy may be stale: the stored record is what is judged.
  auto loaded = load_required_token();
  if (!loaded) return std::move(loaded).error();
  AuthToken token = std::move(*loaded);

  // A token without a refresh token, or a session past its age limit, skips this refresh and goes
  // to the API as it is.
  if (is_expired(token) && !token.refresh_token.empty() && !is_session_expired(token)) {
    log_debug("Token is expired locally - refreshing before API validation to ensure user stays signed in");
    auto refreshed = refresh_id_token_blocking(token.refresh_token);
    if (refreshed) {
      if (Status stored = store_over(token, *refreshed, "Failed to store refreshed token"); !stored)
        return std::move(stored).error();
      log_debug("Token refreshed successfully before API validation - user stays signed in");
      // From here on `token` must be the record just stored. With the old one, the API would judge
      // the expired id token, and a later sign-out or stamp would compare against a record no
      // longer in the database.
      token = std::move(*refreshed);
    } else if (is_network_trouble(refreshed.error())) {
      log_debug(
          "Token refresh failed due to network error before API validation - entering offline mode (preserving "
          "token): " +
          refreshed.error().full_message());
      // Offline counts as signed in, and the API is not asked.
      return true;
    } else if (names_rejected_refresh_token(refreshed.error(), false)) {
      log_debug("Refresh token invalid before API validation - user must re-authenticate: " +
                refreshed.error().full_message());
      // The menu is rebuilt but no toast is shown, because the toast argument is null.
      return signed_out_unless_changed(sign_out(token, Rebuild::Yes, nullptr));
    } else {
      // The old token goes on to the API, whose verdict decides. If that verdict is Expired,
      // refresh_after_expired_verdict tries the refresh a second time.
      log_debug(
          "Token refresh failed before API validation (non-network, non-invalid) - continuing with API "
          "validation: " +
          refreshed.error().full_message());
    }
  }

  auto verdict = validate_token_blocking(token.id_token);
  // An unanswered check is an error rather than false, so the caller can tell it from a signed-out
  // user. An ApiError verdict, by contrast, ends as true.
  if (!verdict) return std::move(verdict).error();
  return apply_first_verdict(token, std::move(*verdict));
}

// Succeeds without a request when a refresh token is already stored. Otherwise it needs an
// unexpired id token, because that is what the request for the refresh token is made with.
Status acquire_missing_refresh_token() {
  AuthToken token;
  {
    // The block releases the database before the blocking request below.
    auto db = get_database().lock();
    auto stored = load_auth_token(*db);
    if (!stored) return std::move(stored).error();
    if (!stored->has_value()) return Error("No authentication token found");
    token = std::move(**stored);
  }
  if (!token.refresh_token.empty()) {
    log_debug("User already has refresh token - no need to acquire");
    return success();
  }
  if (is_expired(token)) {
    log_debug("ID token is expired - cannot acquire refresh token. User must re-authenticate.");
    return Error("ID token is expired - cannot acquire refresh token");
  }
  log_debug("Detected missing refresh token for authenticated user - attempting to acquire from API...");
  auto fetched = fetch_refresh_token_blocking(token.id_token);
  if (!fetched) {
    const std::string message = "Failed to acquire refresh token from API: " + fetched.error().full_message();
    log_debug("[WARN] " + message);
    return Error(message);
  }
  // Only the length is logged, not the token's text, and it is read here because the text is wiped
  // further down.
  log_debug("[OK] Successfully acquired refresh token from API (length: " + std::to_string(fetched->size()) + ")");
  // Only the same sign-in, still without a refresh token, is completed.
  auto stored = complete_with_refresh_token(token, *fetched);
  // Wiping before the result is examined covers all three outcomes: a failed store, a changed
  // sign-in and success.
  secure_clear(*fetched);
  if (!stored) return Error("Failed to store updated token with refresh token", std::move(stored).error());
  if (!*stored) return sign_in_changed_error();
  log_debug("[OK] Updated stored token with refresh token - user can now stay logged in across app restarts");
  return success();
}

}  // namespace brevora
