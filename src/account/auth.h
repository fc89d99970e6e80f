// Account and sign-in: the validity of the stored sign-in record, the
// requests to the maker's API and the secure-token service, session upkeep
// and usage events. The browser sign-in is in browser_sign_in.h, the deep
// link that completes it in deep_link.h.
//
// Network operations are plain blocking functions; synchronous callers run
// them through the *_blocking bridges below, which keep the calling
// thread's messages flowing (see runtime.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth_link.h"
#include "auth_token.h"
#include "result.h"
#include "runtime.h"

namespace brevora {

inline constexpr int64_t kSessionLifetimeSeconds = 2'592'000;  // 30 days

// The validated user as the maker's API returns it.
struct FirebaseUserInfo {
  std::string uid;
  std::optional<std::string> email;
  bool email_verified = false;
  std::string expires_at;  // RFC 3339 UTC, ending in "Z"
  std::optional<std::string> request_id;
};

// The outcome of `validate_token`.
struct TokenValidation {
  // ApiError: any other answer, which decides nothing about the session.
  enum class Kind : uint8_t { Valid, Revoked, Expired, Invalid, UserDisabled, ApiError, OtherError = ApiError };
  Kind kind = Kind::ApiError;
  std::optional<FirebaseUserInfo> user;  // Valid only
  std::string message;                   // ApiError only
};

struct DeviceRegistrationResponse {
  std::string device_id;
  std::string registered_at;
  std::string last_seen;
  std::string registration_token;  // empty: none
};

// What `register_device` tells about the device; without it the host name
// comes from the environment and every flag is true.
struct DeviceDetails {
  std::optional<std::string> hostname;
  bool enabled = true;
  bool cloud_sync_enabled = true;
  bool show_popup = true;
};
using DeviceSettings = DeviceDetails;

struct DeviceVerification {
  bool registered = false;
  std::optional<std::string> registration_token;
};

// ---- Building and judging the record ---------------------------------------

// Error: "Failed to parse expires_at timestamp".
Result<AuthToken> auth_token_from_user_info(const std::string& id_token, const FirebaseUserInfo& user,
                                            const std::string& hardware_id);
Result<AuthToken> auth_token_from_user_info_with_refresh(const std::string& id_token, const std::string& refresh_token,
                                                         const FirebaseUserInfo& user, const std::string& hardware_id);

// Unix seconds, or "Failed to parse expires_at timestamp". Takes RFC 3339
// (any offset, a space for the T) and the looser "%Y-%m-%dT%H:%M:%S%.fZ".
Result<int64_t> parse_expires_at(std::string_view text);

// Now is at or after `expires_at`.
bool is_expired(int64_t expires_at);
bool is_expired(const AuthToken& token);
// More than 30 days since `created_at`.
bool is_session_expired(int64_t created_at);
bool is_session_expired(const AuthToken& token);

// The account code's "now" in Unix seconds: the clock given with the
// account's hooks (account_hooks.h), else the system's.
int64_t auth_now();

// What a failed refresh says about the session, read from the error's own
// message (its causes are not read).
enum class RefreshFailure : uint8_t {
  NetworkTrouble,   // time-outs, no connection, an answer the transport could not read
  AccountDisabled,  // the account is disabled: the session is over
  TokenRejected,    // the refresh token is refused: the session is over
  Undecided,        // any other answer (a 5xx, an unknown code): it decides nothing
};
RefreshFailure classify_refresh_failure(const Error& error);
// Whether a failed refresh ends the session (a rejected refresh token or a
// disabled account). Network trouble and answers that decide nothing do not:
// the stored record must then stay.
bool refresh_error_ends_session(const Error& error);
// The refresh failed on the way: time-outs, no connection, an unreadable answer.
bool is_network_trouble(const Error& error);

// The stored record with at least 300 s of validity left, refreshing the ID
// token first when needed. Takes the database lock itself. A renewal whose
// sign-in changed meanwhile is dropped: sign_in_changed_error.
Result<AuthToken> ensure_valid_token();
// True: the user stays signed in; false: signed out. Takes the lock itself.
// When the user signed out or in again while the service was asked, the
// answer is dropped and the result is sign_in_changed_error.
Result<bool> check_token_validity(const AuthToken& token);
// Fetches and stores a refresh token when the stored record has none.
Status acquire_missing_refresh_token();

// ---- Storing what a request learned ----------------------------------------
//
// Every store or deletion of the sign-in after a network wait goes through
// these, under the database lock and over the sign-in the request was made
// for only (update_same_sign_in). False: the user signed out, or in again,
// meanwhile; the caller drops the answer and does nothing else (no sync, no
// menu change, no toast), and reports sign_in_changed_error when it must
// give an error.
Result<bool> update_stored_sign_in(const AuthToken& started_from, const SignInUpdate& update);
Result<bool> replace_stored_sign_in(const AuthToken& started_from, const AuthToken& renewed);
Result<bool> delete_stored_sign_in(const AuthToken& started_from);
// Gives the sign-in `started_from` the refresh token fetched for it, when it
// is still the stored one and still has none; false (nothing stored) when not.
Result<bool> complete_with_refresh_token(const AuthToken& started_from, const std::string& refresh_token);

Error sign_in_changed_error();
bool is_sign_in_changed(const Error& error);

// ---- Requests --------------------------------------------------------------

Result<AuthToken> refresh_id_token(const std::string& refresh_token);
Result<TokenValidation> validate_token(const std::string& id_token);
Result<FirebaseUserInfo> validate_token_and_get_user(const std::string& id_token);
Result<std::string> fetch_refresh_token(const std::string& id_token);
Result<DeviceRegistrationResponse> register_device(const std::string& id_token, const std::string& hardware_id,
                                                   const std::string& app_version,
                                                   const std::optional<DeviceDetails>& details);
Result<DeviceVerification> verify_device(const std::string& id_token, const std::string& hardware_id);
Result<std::string> request_sso_redirect(const std::string& id_token, const std::string& redirect_path);
// Fire and forget on the async runtime; never blocks, never fails.
void track_usage(const std::string& id_token, const std::string& event_type,
                 std::optional<nlohmann::json> metadata = std::nullopt);

std::string email_or_empty(const FirebaseUserInfo& user);
// The address, or "(no email)", for log lines.
std::string email_or_placeholder(const FirebaseUserInfo& user);

// ---- Blocking bridges ------------------------------------------------------

inline Result<DeviceRegistrationResponse> register_device_blocking(const std::string& id_token,
                                                                   const std::string& hardware_id,
                                                                   const std::string& app_version) {
  return block_on([&] { return register_device(id_token, hardware_id, app_version, std::nullopt); });
}
inline Result<TokenValidation> validate_token_blocking(const std::string& id_token) {
  return block_on([&] { return validate_token(id_token); });
}
inline Result<FirebaseUserInfo> validate_token_and_get_user_blocking(const std::string& id_token) {
  return block_on([&] { return validate_token_and_get_user(id_token); });
}
inline Result<std::string> sso_redirect_blocking(const std::string& id_token, const std::string& redirect_path) {
  return block_on([&] { return request_sso_redirect(id_token, redirect_path); });
}
inline Result<AuthToken> refresh_id_token_blocking(const std::string& refresh_token) {
  return block_on([&] { return refresh_id_token(refresh_token); });
}
inline Result<std::string> fetch_refresh_token_blocking(const std::string& id_token) {
  return block_on([&] { return fetch_refresh_token(id_token); });
}

}  // namespace brevora
