#include "auth.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "auth_api.h"
#include "clock.h"
#include "console.h"
#include "database.h"
#include "hardware_id.h"
#include "logging.h"
#include "menu_request.h"
#include "settings.h"
#include "text.h"
#include "toast.h"
#include "usage_events.h"
#include "win32.h"

namespace brevora {

using nlohmann::json;

// ---- Clock -----------------------------------------------------------------------

namespace {
std::atomic<int64_t (*)()> g_test_clock{nullptr};
}  // namespace

int64_t auth_now() {
  const auto clock = g_test_clock.load();
  return clock ? clock() : unix_now();
}

void set_auth_clock_for_tests(int64_t (*now)()) { g_test_clock.store(now); }

// ---- The record's rules ------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct DateTimeFields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t offset_seconds = 0;
};

std::optional<int64_t> to_unix_seconds(const DateTimeFields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour > 23 ||
      f.minute > 59 || f.second > 60)
    return std::nullopt;
  return days_from_civil(f.year, f.month, f.day) * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second -
         f.offset_seconds;
}

// Reads between `min_digits` and `max_digits` digits.
bool read_number(std::string_view text, size_t& pos, size_t min_digits, size_t max_digits, int64_t& out) {
  size_t digits = 0;
  int64_t value = 0;
  while (pos < text.size() && digits < max_digits && is_digit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  out = value;
  return digits >= min_digits;
}

bool read_char(std::string_view text, size_t& pos, std::string_view accepted) {
  if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

bool skip_fraction(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '.') return true;
  ++pos;
  int64_t ignored = 0;
  return read_number(text, pos, 1, SIZE_MAX, ignored);
}

// RFC 3339: fixed widths, T or a space, Z or an offset of at most 23:59.
std::optional<int64_t> parse_rfc3339(std::string_view text) {
  DateTimeFields f;
  size_t pos = 0;
  int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_number(text, pos, 4, 4, f.year) || !read_char(text, pos, "-") || !read_number(text, pos, 2, 2, month) ||
      !read_char(text, pos, "-") || !read_number(text, pos, 2, 2, day) || !read_char(text, pos, "Tt ") ||
      !read_number(text, pos, 2, 2, hour) || !read_char(text, pos, ":") || !read_number(text, pos, 2, 2, minute) ||
      !read_char(text, pos, ":") || !read_number(text, pos, 2, 2, second) || !skip_fraction(text, pos))
    return std::nullopt;
  if (read_char(text, pos, "Zz")) {
    f.offset_seconds = 0;
  } else {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t offset_hours = 0, offset_minutes = 0;
    if (!read_number(text, pos, 2, 2, offset_hours) || !read_char(text, pos, ":") ||
        !read_number(text, pos, 2, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
      return std::nullopt;
    f.offset_seconds = sign * (offset_hours * 3'600 + offset_minutes * 60);
  }
  if (pos != text.size()) return std::nullopt;
  f.month = static_cast<int>(month);
  f.day = static_cast<int>(day);
  f.hour = static_cast<int>(hour);
  f.minute = static_cast<int>(minute);
  f.second = static_cast<int>(second);
  return to_unix_seconds(f);
}

// "%Y-%m-%dT%H:%M:%S%.fZ" read loosely: fields may have fewer digits.
Result<int64_t> parse_loose_utc(std::string_view text) {
  DateTimeFields f;
  size_t pos = 0;
  int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto fail = [&] {
    return Error(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
  };
  if (!read_number(text, pos, 1, 9, f.year) || !read_char(text, pos, "-") || !read_number(text, pos, 1, 2, month) ||
      !read_char(text, pos, "-") || !read_number(text, pos, 1, 2, day) || !read_char(text, pos, "T") ||
      !read_number(text, pos, 1, 2, hour) || !read_char(text, pos, ":") || !read_number(text, pos, 1, 2, minute) ||
      !read_char(text, pos, ":") || !read_number(text, pos, 1, 2, second) || !skip_fraction(text, pos) ||
      !read_char(text, pos, "Z"))
    return fail();
  if (pos != text.size()) return Error("trailing input");
  f.month = static_cast<int>(month);
  f.day = static_cast<int>(day);
  f.hour = static_cast<int>(hour);
  f.minute = static_cast<int>(minute);
  f.second = static_cast<int>(second);
  auto seconds = to_unix_seconds(f);
  if (!seconds) return Error("input is out of range");
  return *seconds;
}

}  // namespace

Result<int64_t> parse_expires_at(std::string_view text) {
  if (auto seconds = parse_rfc3339(text)) return *seconds;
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
  token.created_at = now;
  return token;
}

Result<AuthToken> auth_token_from_user_info_with_refresh(const std::string& id_token,
                                                         const std::string& refresh_token,
                                                         const FirebaseUserInfo& user,
                                                         const std::string& hardware_id) {
  auto token = auth_token_from_user_info(id_token, user, hardware_id);
  if (token) token->refresh_token = refresh_token;
  return token;
}

bool is_expired(int64_t expires_at) { return auth_now() >= expires_at; }
bool is_expired(const AuthToken& token) { return is_expired(token.expires_at); }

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
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
    const size_t end = pos + word.size();
    const bool longer = end < text.size() && (text[end] == '_' || std::isalnum(static_cast<unsigned char>(text[end])));
    if (!longer) return true;
  }
  return false;
}

bool contains_any(const std::string& upper, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (contains_code(upper, word)) return true;
  return false;
}

bool names_rejected_refresh_token(const Error& error, bool with_reauthenticate) {
  const std::string upper = to_upper_ascii(error.message());
  if (contains_any(upper, {"TOKEN_EXPIRED", "INVALID_GRANT", "INVALID_REFRESH_TOKEN", "PROJECT_NUMBER_MISMATCH",
                           "REFRESH TOKEN IS INVALID", "REFRESH TOKEN IS EXPIRED"}))
    return true;
  return with_reauthenticate && contains(upper, "USER MUST RE-AUTHENTICATE");
}

bool names_disabled_account(const Error& error) {
  const std::string upper = to_upper_ascii(error.message());
  return contains(upper, "USER_DISABLED") || contains(upper, "DISABLED");
}

}  // namespace

bool is_network_trouble(const Error& error) {
  // The transport failures of the refresh and of the validation it awaits.
  for (const char* transport : {"Failed to send token refresh request", "Failed to read refresh response body",
                                "Failed to send validation request", "Failed to read validation response"})
    if (error.message() == transport) return true;
  const std::string upper = to_upper_ascii(error.message());
  for (const char* word : {"TIMEOUT", "CONNECTION", "NETWORK", "FAILED TO SEND", "DNS", "RESOLVE", "TLS", "CERTIFICATE"})
    if (contains(upper, word)) return true;
  return false;
}

RefreshFailure classify_refresh_failure(const Error& error) {
  if (is_network_trouble(error)) return RefreshFailure::NetworkTrouble;
  if (names_disabled_account(error)) return RefreshFailure::AccountDisabled;
  if (names_rejected_refresh_token(error, true)) return RefreshFailure::TokenRejected;
  return RefreshFailure::Undecided;
}

bool refresh_error_ends_session(const Error& error) {
  const RefreshFailure failure = classify_refresh_failure(error);
  return failure == RefreshFailure::AccountDisabled || failure == RefreshFailure::TokenRejected;
}

// ---- ID-token refresh --------------------------------------------------------------

namespace {

constexpr std::string_view kSecureTokenBase = "https://securetoken.googleapis.com";
constexpr std::string_view kSecureTokenBaseVariable = "BREVORA_SECURE_TOKEN_BASE";
constexpr std::string_view kApiKeyPlaceholder = "YOUR_FIREBASE_API_KEY_HERE";

std::optional<std::string> firebase_api_key() {
  auto key = get_env("FIREBASE_API_KEY");
  if (!key || key->empty() || *key == kApiKeyPlaceholder || !is_valid_utf8(*key)) return std::nullopt;
  return key;
}

Error missing_api_key() {
  return Error("Firebase API key not configured",
               Error("Firebase API key not configured. Set the environment variable FIREBASE_API_KEY when building "
                     "or in a .env file next to the program. The Firebase console shows a web app's API key under "
                     "Project settings > General > Your apps. See docs/FIREBASE_SETUP.md for the full setup."));
}

void delete_stored_token_quietly() {
  auto db = get_database().lock();
  (void)delete_auth_token(*db);
}

std::string format_expiry(int64_t unix_seconds) {
  auto text = format_utc_time(unix_seconds);
  return text ? *text + " UTC" : std::to_string(unix_seconds);
}

std::string format_remaining(int64_t seconds) {
  const bool negative = seconds < 0;
  if (negative) seconds = -seconds;
  return std::string(negative ? "-" : "") + std::to_string(seconds / 3600) + "h " +
         std::to_string(seconds / 60 % 60) + "m " + std::to_string(seconds % 60) + "s";
}

// The refusal's (code, message) from the secure-token endpoint's JSON.
std::pair<std::string, std::string> refusal_code_and_message(const json& body) {
  const auto error = body.is_object() ? body.find("error") : body.end();
  if (error != body.end() && error->is_object()) {
    const std::string code = string_member(*error, "message").value_or("UNKNOWN_ERROR");
    return {code, code + " (status: " + string_member(*error, "status").value_or("UNKNOWN") + ")"};
  }
  const std::string code = string_member(body, "error").value_or("UNKNOWN_ERROR");
  return {code, string_member(body, "error_description").value_or(code)};
}

// The code alone: the service may add " : description" after it.
std::string bare_code(const std::string& code) {
  const std::string upper = to_upper_ascii(code);
  return upper.substr(0, upper.find_first_of(" :"));
}

Error classify_refusal(const HttpResponse& response, const std::string& body) {
  const auto parsed = parse_json_lenient(body);
  if (!parsed) {
    if (contains(to_upper_ascii(body), "USER_DISABLED")) {
      log_debug("User account disabled detected from raw Firebase response");
      log_debug(body);
      log_debug("- Forcing sign-out");
      return Error("USER_DISABLED: User account is disabled. Please contact support.");
    }
    return Error("Token refresh failed with status " + response.status_text() + ": " + body);
  }
  const auto [code, message] = refusal_code_and_message(*parsed);
  const std::string upper_code = to_upper_ascii(code);
  const std::string upper_message = to_upper_ascii(message);
  const std::string bare = bare_code(code);
  if (contains(upper_code, "USER_NOT_FOUND") || contains(upper_message, "USER_NOT_FOUND")) {
    log_debug("Firebase refresh refused: USER_NOT_FOUND (code: " + code + ", message: " + message +
              ") - removing the stored sign-in");
    delete_stored_token_quietly();
    request_menu_rebuild();
    show_toast("Your session token is invalid. Please sign in again.", false);
    return Error("Refresh token is invalid or corrupted (USER_NOT_FOUND). User must re-authenticate.");
  }
  if (contains(upper_code, "USER_DISABLED") || contains(upper_message, "USER_DISABLED")) {
    log_debug("User account disabled detected from Firebase refresh error (code: " + code + ", message: " + message + ")");
    return Error("USER_DISABLED: User account is disabled. Please contact support.");
  }
  // A refresh token of another Firebase project is as unusable as a
  // revoked one.
  if (bare == "INVALID_GRANT" || bare == "INVALID_REFRESH_TOKEN" || bare == "PROJECT_NUMBER_MISMATCH")
    return Error("Refresh token is invalid or expired. User must re-authenticate.");
  if (bare == "TOKEN_EXPIRED") {
    log_debug("Firebase returned TOKEN_EXPIRED for refresh token request (code: " + code + ", message: " + message + ")");
    return Error("Refresh token is invalid or revoked. User must re-authenticate.");
  }
  return Error("Token refresh failed: " + message + " (" + code + ")");
}

struct FirebaseRefreshResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
};

Result<FirebaseRefreshResponse> read_refresh_response(const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::move(parsed).error();
  if (parsed->top_level_duplicate) return Error("a key is given twice");
  const json& top = parsed->value;
  if (!top.is_object()) return Error("invalid type: " + std::string(top.type_name()) + ", expected an object");
  FirebaseRefreshResponse response;
  for (auto [key, field] : {std::pair{"id_token", &response.id_token}, std::pair{"refresh_token", &response.refresh_token},
                            std::pair{"expires_in", &response.expires_in}, std::pair{"token_type", (std::string*)nullptr}}) {
    const auto it = top.find(key);
    if (it == top.end()) return Error("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return Error("invalid type for `" + std::string(key) + "`, expected a string");
    if (field) *field = it->get<std::string>();
  }
  return response;
}

Result<int64_t> parse_seconds(const std::string& text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  size_t pos = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (pos == text.size()) return Error("invalid digit found in string");
  int64_t value = 0;
  const bool negative = text[0] == '-';
  for (; pos < text.size(); ++pos) {
    if (!is_digit(text[pos])) return Error("invalid digit found in string");
    const int digit = text[pos] - '0';
    if (value > (INT64_MAX - digit) / 10) return Error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

int64_t stored_created_at_or(int64_t now) {
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  if (!stored || !stored->has_value()) return now;
  return (*stored)->created_at;
}

}  // namespace

Result<AuthToken> refresh_id_token(const std::string& refresh_token) {
  if (refresh_token.empty()) return Error("Refresh token is empty");
  if (refresh_token.size() < 50 || refresh_token.size() > 500)
    log_debug("[WARN] WARNING: Refresh token has unusual length (" + std::to_string(refresh_token.size()) +
              " chars) - may be corrupted\n- Expected: 150-200 chars for Firebase refresh tokens");

  const auto key = firebase_api_key();
  if (!key) return missing_api_key();

  HttpClientOptions options;
  options.user_agent = std::string(kMakerUserAgent);
  options.timeout = kUnboundedRequestLimit;
  auto client = HttpClient::create(std::move(options));
  if (!client) return Error("Failed to create HTTP client", client.error());

  const std::string address = service_base(kSecureTokenBaseVariable, kSecureTokenBase) + "/v1/token?key=";
  log_debug("Refreshing token at URL: " + address + "*** (refresh token length: " +
            std::to_string(refresh_token.size()) + ")");
  HttpRequest request;
  request.method = "POST";
  request.url = address + percent_encode(*key);
  request.header("Content-Type", "application/x-www-form-urlencoded");
  SecretString form(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}));
  request.body = form.str();
  auto answer = send_api_request(*client, request);
  secure_clear(request.body);
  if (!answer) return Error("Failed to send token refresh request", answer.error());
  const HttpResponse& response = answer->response;
  log_debug("Token refresh response status: " + std::to_string(response.status));
  if (!answer->body()) return Error("Failed to read refresh response body", answer->body_error->error);
  const std::string& body = *answer->body();
  if (debug_log_enabled()) {
    const auto parsed = parse_json_lenient(body);
    log_debug("Token refresh response body: " + (parsed ? json_text(with_tokens_hidden(*parsed)) : mask_secrets(body)));
  }

  if (!response.is_success()) return classify_refusal(response, body);

  auto renewed = read_refresh_response(body);
  if (!renewed) return Error("Failed to parse refresh response JSON", std::move(renewed).error());
  SecretString new_id_token(std::move(renewed->id_token));
  SecretString new_refresh_token(std::move(renewed->refresh_token));
  auto user = validate_token_and_get_user(new_id_token.str());
  if (!user) return std::move(user).error();
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  auto lifetime = parse_seconds(renewed->expires_in);
  if (!lifetime) return Error("Failed to parse expires_in", std::move(lifetime).error());

  const int64_t now = auth_now();
  const int64_t expires_at = now + *lifetime;
  if (new_refresh_token.str() != refresh_token)
    log_debug("[WARN] WARNING: Refresh token changed during refresh (unexpected - Firebase doesn't rotate tokens) "
              "(old length: " + std::to_string(refresh_token.size()) + ", new length: " +
              std::to_string(new_refresh_token.str().size()) + ")");
  if (debug_log_enabled())
    log_debug("Token refresh successful! User: " + email_or_placeholder(*user) + ", expires at " +
              format_expiry(expires_at) + " (in " + format_remaining(*lifetime) + "), ID token length: " +
              std::to_string(new_id_token.str().size()) + ", refresh token length: " +
              std::to_string(new_refresh_token.str().size()));

  AuthToken token;
  token.id_token = new_id_token.str();
  token.refresh_token = new_refresh_token.str();
  token.email = email_or_empty(*user);
  token.uid = user->uid;
  token.hardware_id = std::move(*hardware_id);
  token.expires_at = expires_at;
  token.created_at = stored_created_at_or(now);
  token.last_refresh_at = now;
  return token;
}

// ---- Session upkeep ----------------------------------------------------------------

namespace {

Result<AuthToken> load_required_token() {
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  if (!stored) return std::move(stored).error();
  if (!stored->has_value()) return Error("No authentication token found");
  return std::move(**stored);
}

Status store_token(const AuthToken& token, const char* failure) {
  auto db = get_database().lock();
  if (auto stored = store_auth_token(*db, token); !stored) return Error(failure, std::move(stored).error());
  return success();
}

enum class Rebuild : bool { No, Yes };

void sign_out(Rebuild rebuild, const char* toast, bool toast_is_error = false) {
  delete_stored_token_quietly();
  if (rebuild == Rebuild::Yes) request_menu_rebuild();
  if (toast) show_toast(toast, toast_is_error);
}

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

Result<AuthToken> ensure_valid_token() {
  auto loaded = load_required_token();
  if (!loaded) return std::move(loaded).error();
  AuthToken token = std::move(*loaded);
  const int64_t now = auth_now();

  if (is_session_expired(token)) {
    log_debug("Session expired (" + std::to_string((now - token.created_at) / 86'400) +
              " days old, max 30 days) - user must re-authenticate (user: " + token.email + ", created at " +
              format_expiry(token.created_at) + ")");
    {
      auto db = get_database().lock();
      if (auto deleted = delete_auth_token(*db); !deleted)
        return Error("Failed to remove expired session token", std::move(deleted).error());
    }
    request_menu_rebuild();
    return Error("Session expired after 30 days. Please sign in again.");
  }

  const int64_t remaining = token.expires_at - now;
  if (remaining >= 300) {
    log_debug("Token is still valid (user: " + token.email + ", expires at " + format_expiry(token.expires_at) +
              ", " + format_remaining(remaining) + " left)");
    return token;
  }
  if (remaining > 0)
    log_debug("Token expires soon (in " + std::to_string(remaining / 60) + "m " + std::to_string(remaining % 60) +
              "s), refreshing...");
  else
    log_debug("Token expired (" + std::to_string(-remaining) + "s ago), refreshing...");

  if (token.refresh_token.empty())
    return Error("Token is expiring but no refresh token available. User must re-authenticate.");

  auto refreshed = refresh_id_token_blocking(token.refresh_token);
  if (refreshed) {
    if (auto stored = store_token(*refreshed, "Failed to store refreshed token"); !stored)
      return std::move(stored).error();
    log_debug("Token refreshed and stored successfully! (user: " + refreshed->email + ", old expiry " +
              format_expiry(token.expires_at) + ", new expiry " + format_expiry(refreshed->expires_at) + ", " +
              format_remaining(refreshed->expires_at - auth_now()) + " left)");
    return refreshed;
  }
  if (!is_network_trouble(refreshed.error()) && names_rejected_refresh_token(refreshed.error(), true)) {
    log_debug("Refresh token invalid in ensure_valid_token - removing token and requiring re-authentication: " +
              refreshed.error().full_message());
    {
      auto db = get_database().lock();
      if (auto deleted = delete_auth_token(*db); !deleted)
        return Error("Failed to remove invalid refresh token", std::move(deleted).error());
    }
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

Result<bool> apply_first_verdict(const AuthToken& token, TokenValidation verdict) {
  switch (verdict.kind) {
    case TokenValidation::Kind::Valid: {
      AuthToken validated = token;
      validated.last_validation_at = auth_now();
      if (auto stored = store_token(validated, "Failed to update validation timestamp"); !stored)
        return std::move(stored).error();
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
      send_forced_sign_out(token, "revoked", true);
      sign_out(Rebuild::Yes, kToastSignedOut);
      return false;
    case TokenValidation::Kind::Invalid:
      log_debug("Token invalid - malformed or missing authorization");
      send_forced_sign_out(token, "invalid", false);
      sign_out(Rebuild::Yes, kToastSessionInvalid);
      return false;
    case TokenValidation::Kind::UserDisabled:
      log_debug("User account disabled - forcing sign-out");
      sign_out(Rebuild::Yes, kToastAccountDisabled, true);
      return false;
    case TokenValidation::Kind::Expired:
      return refresh_after_expired_verdict(token);
    case TokenValidation::Kind::ApiError:
      break;
  }
  log_debug("Token validation API error (non-fatal) - preserving token for offline mode " +
            std::string(token.refresh_token.empty() ? "(no refresh token available)"
                                                    : "(will attempt refresh on next check)") +
            ": " + verdict.message);
  return true;
}

Result<bool> refresh_after_expired_verdict(const AuthToken& token) {
  log_debug("Token expired, attempting refresh...");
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
    if (names_disabled_account(error)) {
      sign_out(Rebuild::Yes, kToastAccountDisabled, true);
      return false;
    }
    if (names_rejected_refresh_token(error, false)) {
      send_forced_sign_out(token, "refresh_token_invalid", true);
      sign_out(Rebuild::Yes, kToastSessionExpired);
      return false;
    }
    return true;
  }

  auto verdict = validate_token_blocking(refreshed->id_token);
  if (!verdict) {
    // The renewed record is good for as long as the secure-token service
    // said; an unanswered check must not throw it away.
    log_debug("Validation of the refreshed token could not be completed - keeping the renewed sign-in: " +
              verdict.error().full_message());
    if (auto stored = store_token(*refreshed, "Failed to store refreshed token"); !stored)
      return std::move(stored).error();
    return true;
  }
  switch (verdict->kind) {
    case TokenValidation::Kind::Valid:
      log_debug("Token refreshed and validated successfully!");
      if (auto stored = store_token(*refreshed, "Failed to store refreshed token"); !stored)
        return std::move(stored).error();
      return true;
    case TokenValidation::Kind::Revoked:
      log_debug("Refreshed token is revoked - user must re-authenticate");
      send_forced_sign_out(*refreshed, "revoked", false);
      sign_out(Rebuild::Yes, kToastSignedOut);
      return false;
    case TokenValidation::Kind::Invalid:
      log_debug("Refreshed token is invalid - user must re-authenticate");
      sign_out(Rebuild::No, nullptr);
      return false;
    case TokenValidation::Kind::UserDisabled:
      log_debug("User account disabled - forcing sign-out");
      sign_out(Rebuild::Yes, kToastAccountDisabled, true);
      return false;
    case TokenValidation::Kind::Expired:
      log_debug("Refreshed token is already expired - unexpected");
      return false;
    case TokenValidation::Kind::ApiError:
      break;
  }
  // An answer that decides nothing (a 5xx, an unknown code): the renewed
  // record is stored and the user stays signed in.
  log_debug("Refreshed token validation failed - keeping the renewed sign-in: " + verdict->message);
  if (auto stored = store_token(*refreshed, "Failed to store refreshed token"); !stored)
    return std::move(stored).error();
  return true;
}

}  // namespace

Result<bool> check_token_validity(const AuthToken&) {
  // The caller's copy may be stale: the stored record is what is judged.
  auto loaded = load_required_token();
  if (!loaded) return std::move(loaded).error();
  AuthToken token = std::move(*loaded);

  if (is_expired(token) && !token.refresh_token.empty() && !is_session_expired(token)) {
    log_debug("Token is expired locally - refreshing before API validation to ensure user stays signed in");
    auto refreshed = refresh_id_token_blocking(token.refresh_token);
    if (refreshed) {
      if (auto stored = store_token(*refreshed, "Failed to store refreshed token"); !stored)
        return std::move(stored).error();
      log_debug("Token refreshed successfully before API validation - user stays signed in");
      token = std::move(*refreshed);
    } else if (is_network_trouble(refreshed.error())) {
      log_debug(
          "Token refresh failed due to network error before API validation - entering offline mode (preserving "
          "token): " +
          refreshed.error().full_message());
      return true;
    } else if (names_rejected_refresh_token(refreshed.error(), false)) {
      log_debug("Refresh token invalid before API validation - user must re-authenticate: " +
                refreshed.error().full_message());
      sign_out(Rebuild::Yes, nullptr);
      return false;
    } else {
      log_debug(
          "Token refresh failed before API validation (non-network, non-invalid) - continuing with API "
          "validation: " +
          refreshed.error().full_message());
    }
  }

  auto verdict = validate_token_blocking(token.id_token);
  if (!verdict) return std::move(verdict).error();
  return apply_first_verdict(token, std::move(*verdict));
}

Status acquire_missing_refresh_token() {
  AuthToken token;
  {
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
  log_debug("[OK] Successfully acquired refresh token from API (length: " + std::to_string(fetched->size()) + ")");
  {
    auto db = get_database().lock();
    // Another thread may have signed out or signed in again meanwhile: only
    // the same sign-in, still without a refresh token, is completed.
    auto current = load_auth_token(*db);
    if (current && current->has_value()) {
      AuthToken& now_stored = **current;
      if (now_stored.uid != token.uid || !now_stored.refresh_token.empty()) return success();
      token = std::move(now_stored);
    } else if (current) {
      return Error("No authentication token found");
    }
    token.refresh_token = std::move(*fetched);
    if (auto stored = store_auth_token(*db, token); !stored)
      return Error("Failed to store updated token with refresh token", std::move(stored).error());
  }
  log_debug("[OK] Updated stored token with refresh token - user can now stay logged in across app restarts");
  return success();
}

// ---- Deep link and browser sign-in ---------------------------------------------------

Result<std::pair<std::string, std::string>> parse_auth_url(std::string_view url) {
  auto parts = parse_auth_link(url);
  if (!parts) return std::move(parts).error();
  for (const std::string& line : describe_link_pairs(*parts)) write_stderr_line(line);
  return read_auth_tokens(*parts);
}

void clear_deep_link_files() {
  std::error_code ignored;
  const auto folder = temp_folder();
  std::filesystem::remove(folder / "brevora_auth_error.txt", ignored);
  std::filesystem::remove(folder / "brevora_deep_link.txt", ignored);
}

void record_sign_in_started() {
  auto db = get_database().lock();
  (void)set_setting(*db, kSignInStartedSetting, std::to_string(auth_now()));
}

bool is_sign_in_pending() {
  std::optional<std::string> value;
  {
    auto db = get_database().lock();
    auto setting = get_setting(*db, kSignInStartedSetting);
    if (!setting || !setting->has_value()) return false;
    value = std::move(*setting);
  }
  int64_t started = 0;
  try {
    size_t used = 0;
    started = std::stoll(*value, &used);
    if (used != value->size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  const int64_t age = auth_now() - started;
  // A start in the future means the clock was set back: not trusted.
  return age >= 0 && age < kSignInPendingSeconds;
}

void clear_pending_sign_in() {
  auto db = get_database().lock();
  auto statement = db->prepare("DELETE FROM settings WHERE key = ?");
  if (!statement || !statement->bind_text(1, kSignInStartedSetting)) return;
  (void)statement->run();
}

Status require_pending_sign_in() {
  if (is_sign_in_pending()) return success();
  show_toast("A sign-in link was ignored because no sign-in was started from Brevora. Use \"Sign in\" in the "
             "tray menu to sign in.",
             true);
  return Error("Sign-in link refused: no sign-in started from this program is waiting for it");
}

std::string sign_in_page_url(const std::string& hardware_id, const std::string& version) {
  return maker_web_base() + "/auth?" +
         form_encode({{"app", "Brevora"}, {"hardware_id", hardware_id}, {"version", version},
                      {"redirect_uri", "brev://auth"}});
}

Status open_sign_in_page(const std::string& hardware_id, const std::string& version) {
  record_sign_in_started();
  const std::wstring url = to_wide(sign_in_page_url(hardware_id, version));
  SetLastError(0);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return success();
  const DWORD code = GetLastError() ? GetLastError() : static_cast<DWORD>(result);
  return Error(windows_error_message(code));
}

// ---- Hand-over files -------------------------------------------------------------

std::optional<std::string> take_handover_file(const std::filesystem::path& path) {
  std::string content;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return std::nullopt;
    content = bytes.str();
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!is_valid_utf8(content)) {
    secure_clear(content);
    return std::nullopt;
  }
  return content;
}

namespace {

// "D:P(A;;FA;;;<user>)": full access for the current user, nothing
// inherited, nobody else.
Result<std::wstring> user_only_descriptor() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_error("Failed to open process token");
  UniqueHandle token(raw_token);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return last_error("Failed to read the current user");
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text))
    return last_error("Failed to format the current user");
  std::wstring descriptor = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
  LocalFree(sid_text);
  return descriptor;
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view content) {
  auto descriptor_text = user_only_descriptor();
  if (!descriptor_text) return std::move(descriptor_text).error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text->c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return last_error("Failed to build the file's access rules");
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  // An existing file keeps its own access rules when it is overwritten, so
  // it is replaced instead.
  DeleteFileW(path.c_str());
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD create_error = GetLastError();
  LocalFree(descriptor);
  UniqueHandle file(raw);
  if (!file) {
    SetLastError(create_error);
    return last_error("Failed to create " + to_utf8(path.filename().wstring()));
  }
  size_t written_total = 0;
  while (written_total < content.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written_total, 1 << 20));
    if (!WriteFile(file.get(), content.data() + written_total, chunk, &written, nullptr) || written == 0)
      return last_error("Failed to write " + to_utf8(path.filename().wstring()));
    written_total += written;
  }
  return success();
}

}  // namespace brevora
