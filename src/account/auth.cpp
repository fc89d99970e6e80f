/*
 * Keeps the rules of the stored sign-in: how its record is built, when it counts as expired, how
 * it is changed and which refresh errors end it. A flow passes the token it started from to each
 * store function, which compares and writes under one database lock, so an answer that arrives
 * late does not overwrite a newer sign-in. Times are Unix seconds and are compared with auth_now,
 * which a hook can replace. Refresh errors are sorted by the text of their message, so the wording
 * of those messages is part of the contract.
 */
#include "auth.h"

#include <cctype>

#include "account_hooks.h"
#include "auth_detail.h"
#include "clock.h"
#include "database.h"
#include "text.h"

namespace brevora {

using auth_detail::is_digit;

// ---- Storing what a request learned -------------------------------------------------

namespace {
constexpr const char* kSignInChangedText = "The sign-in changed while the service was being asked";
}  // namespace

Result<bool> update_stored_sign_in(const AuthToken& started_from, const SignInUpdate& update) {
  // The lock is held until the function returns, so `update` runs under it and no other holder of
  // the lock can change the record between the comparison and the write.
  auto db = get_database().lock();
  return update_same_sign_in(*db, started_from, update);
}

Result<bool> replace_stored_sign_in(const AuthToken& started_from, const AuthToken& renewed) {
  return update_stored_sign_in(started_from, [&](const AuthToken&) { return std::optional<AuthToken>(renewed); });
}

Result<bool> delete_stored_sign_in(const AuthToken& started_from) {
  auto db = get_database().lock();
  return delete_same_sign_in(*db, started_from);
}

Result<bool> complete_with_refresh_token(const AuthToken& started_from, const std::string& refresh_token) {
  return update_stored_sign_in(started_from, [&](const AuthToken& current) -> std::optional<AuthToken> {
    // A refresh token that is already stored wins; the empty optional offers no new record.
    if (!current.refresh_token.empty()) return std::nullopt;
    // Starts from the stored record, not from `started_from`, so the other fields keep their
    // stored values.
    AuthToken completed = current;
    completed.refresh_token = refresh_token;
    return completed;
  });
}

Error sign_in_changed_error() { return Error(kSignInChangedText); }
// Recognised by its exact text, so this error must be passed on with its message unchanged.
bool is_sign_in_changed(const Error& error) { return error.message() == kSignInChangedText; }

// ---- Clock -----------------------------------------------------------------------

int64_t auth_now() {
  // Copied out first, so the hook tested is the one called.
  const auto now = account_hooks().now;
  return now ? now() : unix_now();
}

// ---- The record's rules ------------------------------------------------------------

namespace {

// Reads between `min_digits` and `max_digits` digits.
bool read_number(std::string_view text, size_t& pos, size_t min_digits, size_t max_digits, int64_t& out) {
  size_t digits = 0;
  int64_t value = 0;
  // Stops at `max_digits` even when more digits follow; the caller's next read_char then meets a
  // digit and fails. With a limit of 2, "123-" leaves `pos` at the 3.
  while (pos < text.size() && digits < max_digits && is_digit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  out = value;
  return digits >= min_digits;
}

// `pos` moves only on a match, so after a failure it still points at the character that did not
// fit.
bool read_char(std::string_view text, size_t& pos, char accepted) {
  if (pos >= text.size() || text[pos] != accepted) return false;
  ++pos;
  return true;
}

bool skip_fraction(std::string_view text, size_t& pos) {
  // No fraction at all is fine, but a '.' needs at least one digit after it. The digits are
  // dropped, so times are cut to whole seconds.
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  int64_t ignored = 0;
  return read_number(text, pos, 1, SIZE_MAX, ignored);
}

// "%Y-%m-%dT%H:%M:%S%.fZ" read loosely: fields may have fewer digits.
Result<int64_t> parse_loose_utc(std::string_view text) {
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto fail = [&](const char* reason) {
    return Error("Failed to read the time as %Y-%m-%dT%H:%M:%S%.fZ", Error(reason));
  };
  // The chain stops at the first field that does not fit and leaves `pos` there, which is how the
  // reason is chosen: at the end of the text it was too short, otherwise a character was wrong.
  if (!read_number(text, pos, 1, 9, year) || !read_char(text, pos, '-') || !read_number(text, pos, 1, 2, month) ||
      !read_char(text, pos, '-') || !read_number(text, pos, 1, 2, day) || !read_char(text, pos, 'T') ||
      !read_number(text, pos, 1, 2, hour) || !read_char(text, pos, ':') || !read_number(text, pos, 1, 2, minute) ||
      !read_char(text, pos, ':') || !read_number(text, pos, 1, 2, second) || !skip_fraction(text, pos) ||
      !read_char(text, pos, 'Z'))
    return fail(pos >= text.size() ? "the text ends too early" : "a character does not fit the form");
  if (pos != text.size()) return fail("text follows the time");
  // The month is checked first because days_in_month must get one from 1 to 12. Second 60 is let
  // through for leap seconds.
  if (month < 1 || month > 12 || day < 1 ||
      day > static_cast<int64_t>(days_in_month(year, static_cast<unsigned>(month))) || hour > 23 || minute > 59 ||
      second > 60)
    return fail("no such date or time");
  // For "T7:03:09Z" the time of day adds 25,200 + 180 + 9 = 25,389 seconds; 23:59:60 adds 86,400,
  // which is midnight of the next day.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86'400 + hour * 3'600 +
         minute * 60 + second;
}

}  // namespace

Result<int64_t> parse_expires_at(std::string_view text) {
  // The strict form is tried first; the loose one catches fields with fewer digits, and its error
  // is the one reported when both fail.
  if (auto time = parse_rfc3339(text)) return time->seconds;
  auto loose = parse_loose_utc(text);
  if (!loose) return Error("Failed to parse expires_at timestamp", std::move(loose).error());
  return loose;
}

Result<AuthToken> auth_token_from_user_info(const std::string& id_token, const FirebaseUserInfo& user,
                                            const std::string& hardware_id) {
  const int64_t now = auth_now();
  auto expires_at = parse_expires_at(user.expires_at);
  if (!expires_at) return std::move(expires_at).error();
  AuthToken token;
  token.id_token = id_token;
  token.email = email_or_empty(user);
  token.uid = user.uid;
  token.expires_at = *expires_at;
  token.hardware_id = hardware_id;
  // The session's age is counted from here, separately from the expiry of the ID token.
  token.created_at = now;
  return token;
}

Result<AuthToken> auth_token_from_user_info_with_refresh(const std::string& id_token, const std::string& refresh_token,
                                                         const FirebaseUserInfo& user, const std::string& hardware_id) {
  auto token = auth_token_from_user_info(id_token, user, hardware_id);
  // Set only on success; a failed parse of the expiry is passed on as it is.
  if (token) token->refresh_token = refresh_token;
  return token;
}

// The expiry second itself already counts as expired: with an expiry of 1000, 999 is still valid
// and 1000 is not.
bool is_expired(int64_t expires_at) { return auth_now() >= expires_at; }
bool is_expired(const AuthToken& token) { return is_expired(token.expires_at); }

// Unlike the token's expiry, an age of exactly the lifetime still passes; the session ends one
// second later.
bool is_session_expired(int64_t created_at) { return auth_now() - created_at > kSessionLifetimeSeconds; }
bool is_session_expired(const AuthToken& token) { return is_session_expired(token.created_at); }

std::string email_or_empty(const FirebaseUserInfo& user) { return user.email.value_or(std::string()); }

std::string email_or_placeholder(const FirebaseUserInfo& user) { return user.email.value_or("(no email)"); }

// ---- Classifying refresh failures --------------------------------------------------

namespace {

// True when `word` occurs in `text` and is not the start of a longer code:
// INVALID_GRANT must not match INVALID_GRANT_TYPE, which says that the
// request was malformed, not that the user's token was refused.
bool contains_code(const std::string& text, std::string_view word) {
  // Searches on after a longer code, because the plain one may follow: "INVALID_GRANT_TYPE,
  // INVALID_GRANT" is skipped at the first place and matches at the second.
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
    const size_t end = pos + word.size();
    const bool longer = end < text.size() && (text[end] == '_' || std::isalnum(static_cast<unsigned char>(text[end])));
    if (!longer) return true;
  }
  return false;
}

// `upper` must already be in upper case, as the words are; the comparison itself is exact.
bool contains_any(const std::string& upper, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (contains_code(upper, word)) return true;
  return false;
}

}  // namespace

namespace auth_detail {

bool names_rejected_refresh_token(const Error& error, bool with_reauthenticate) {
  const std::string upper = to_upper_ascii(error.message());
  if (contains_any(upper, {"TOKEN_EXPIRED", "INVALID_GRANT", "INVALID_REFRESH_TOKEN", "PROJECT_NUMBER_MISMATCH",
                           "REFRESH TOKEN IS INVALID", "REFRESH TOKEN IS EXPIRED"}))
    return true;
  // This phrase counts only when the caller asks for it, as classify_refresh_failure does.
  return with_reauthenticate && contains(upper, "USER MUST RE-AUTHENTICATE");
}

bool names_disabled_account(const Error& error) {
  const std::string upper = to_upper_ascii(error.message());
  return contains(upper, "USER_DISABLED") || contains(upper, "DISABLED");
}

// Shared with the refresh and the session upkeep.

bool delete_if_same_sign_in(const AuthToken& started_from) {
  auto deleted = delete_stored_sign_in(started_from);
  // False only when the delete went through and reported that nothing was deleted; a database
  // error gives true.
  return !deleted || *deleted;
}

std::string format_expiry(int64_t unix_seconds) {
  // A time that cannot be formatted is shown as its bare number of seconds.
  auto text = format_utc_time(unix_seconds);
  return text ? *text + " UTC" : std::to_string(unix_seconds);
}

std::string format_remaining(int64_t seconds) {
  // The sign is taken off first, since division and remainder would otherwise give each part its
  // own minus: -3725 becomes "-1h 2m 5s".
  const bool negative = seconds < 0;
  if (negative) seconds = -seconds;
  return std::string(negative ? "-" : "") + std::to_string(seconds / 3600) + "h " + std::to_string(seconds / 60 % 60) +
         "m " + std::to_string(seconds % 60) + "s";
}

}  // namespace auth_detail

using auth_detail::names_disabled_account;
using auth_detail::names_rejected_refresh_token;

// The exact messages are compared first because the two "Failed to read" ones contain none of the
// words searched for below.
bool is_network_trouble(const Error& error) {
  // The transport failures of the refresh and of the validation it awaits.
  for (const char* transport : {"Failed to send token refresh request", "Failed to read refresh response body",
                                "Failed to send validation request", "Failed to read validation response"})
    if (error.message() == transport) return true;
  const std::string upper = to_upper_ascii(error.message());
  for (const char* word :
       {"TIMEOUT", "CONNECTION", "NETWORK", "FAILED TO SEND", "DNS", "RESOLVE", "TLS", "CERTIFICATE"})
    if (contains(upper, word)) return true;
  return false;
}

RefreshFailure classify_refresh_failure(const Error& error) {
  // The order decides when a message fits several kinds. Network trouble comes first, so a message
  // that names both a timeout and a refused token does not end the session.
  if (is_network_trouble(error)) return RefreshFailure::NetworkTrouble;
  if (names_disabled_account(error)) return RefreshFailure::AccountDisabled;
  if (names_rejected_refresh_token(error, true)) return RefreshFailure::TokenRejected;
  return RefreshFailure::Undecided;
}

// Network trouble and undecided errors both give false, so an unknown message keeps the user
// signed in.
bool refresh_error_ends_session(const Error& error) {
  const RefreshFailure failure = classify_refresh_failure(error);
  return failure == RefreshFailure::AccountDisabled || failure == RefreshFailure::TokenRejected;
}

}  // namespace brevora
