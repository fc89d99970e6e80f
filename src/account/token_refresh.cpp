// The ID token's renewal at the secure-token service.
#include "auth.h"

#include <nlohmann/json.hpp>

#include "auth_api.h"
#include "auth_detail.h"
#include "clock.h"
#include "console.h"
#include "database.h"
#include "hardware_id.h"
#include "http_client.h"
#include "logging.h"
#include "menu_request.h"
#include "strict_json.h"
#include "text.h"
#include "toast_queue.h"
#include "win32.h"

namespace brevora {

using auth_detail::format_expiry;
using auth_detail::format_remaining;
using auth_detail::is_digit;
using nlohmann::json;

namespace {

constexpr std::string_view kSecureTokenBase = "https://securetoken.googleapis.com";
constexpr std::string_view kSecureTokenBaseVariable = "BREVORA_SECURE_TOKEN_BASE";
constexpr std::string_view kApiKeyPlaceholder = "YOUR_FIREBASE_API_KEY_HERE";

// An unset, empty, placeholder or non-UTF-8 value all count as no key, so refresh_id_token stops
// with missing_api_key before it creates a client or sends anything.
std::optional<std::string> firebase_api_key() {
  auto key = get_env("FIREBASE_API_KEY");
  if (!key || key->empty() || *key == kApiKeyPlaceholder || !is_valid_utf8(*key)) return std::nullopt;
  return key;
}

// Two levels: the short outer message can be shown alone, while the set-up instructions sit in the
// cause and appear where the full message is written.
Error missing_api_key() {
  return Error("Firebase API key not configured",
               Error("Firebase API key not configured. Set the environment variable FIREBASE_API_KEY when building "
                     "or in a .env file next to the program. The Firebase console shows a web app's API key under "
                     "Project settings > General > Your apps. See docs/FIREBASE_SETUP.md for the full setup."));
}

// The refusal's (code, message) from the secure-token endpoint's JSON.
std::pair<std::string, std::string> refusal_code_and_message(const json& body) {
  // Two shapes are understood. A nested {"error": {"message": "USER_DISABLED", "status": "X"}}
  // gives the code USER_DISABLED and the message "USER_DISABLED (status: X)". A flat {"error":
  // "invalid_grant", "error_description": "Bad"} gives invalid_grant and "Bad". end() stands for a
  // body that is no object, so the one test below covers that case too.
  const auto error = body.is_object() ? body.find("error") : body.end();
  if (error != body.end() && error->is_object()) {
    const std::string code = string_member(*error, "message").value_or("UNKNOWN_ERROR");
    return {code, code + " (status: " + string_member(*error, "status").value_or("UNKNOWN") + ")"};
  }
  const std::string code = string_member(body, "error").value_or("UNKNOWN_ERROR");
  // Without a description the code doubles as the message, so the message is not empty for lack of
  // one.
  return {code, string_member(body, "error_description").value_or(code)};
}

// The code alone: the service may add " : description" after it.
std::string bare_code(const std::string& code) {
  const std::string upper = to_upper_ascii(code);
  // "token_expired : try again" becomes TOKEN_EXPIRED. With no space or colon the search yields
  // npos, and substr then keeps the whole code.
  return upper.substr(0, upper.find_first_of(" :"));
}

// The stored sign-in that holds `refresh_token`, deleted; false when the
// record stored now holds another one (a sign-in made meanwhile).
bool delete_sign_in_of(const std::string& refresh_token) {
  auto stored = load_stored_auth_token();
  // A failed load and an empty store end here as well: there is nothing to delete, and the caller
  // then shows no toast.
  if (!stored || stored->refresh_token != refresh_token) return false;
  return auth_detail::delete_if_same_sign_in(*stored);
}

// Turns a refusal into an Error whose text carries the verdict; session.cpp decides from that
// error whether the session ends, so rewording a message here can change what happens to the
// sign-in. Only the USER_NOT_FOUND branch deletes the stored record itself; the others leave that
// to the caller.
Error classify_refusal(const HttpResponse& response, const std::string& body, const std::string& refresh_token) {
  const auto parsed = parse_json_lenient(body);
  if (!parsed) {
    // A body that is not JSON has no code to read, so the raw text is searched; a disabled account
    // is still recognized behind, say, an HTML error page.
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
  // USER_NOT_FOUND and USER_DISABLED are looked for anywhere in code or message, and before the
  // exact comparisons: a flat invalid_grant whose description mentions USER_DISABLED is reported
  // as a disabled account, not as an expired token.
  if (contains(upper_code, "USER_NOT_FOUND") || contains(upper_message, "USER_NOT_FOUND")) {
    log_debug("Firebase refresh refused: USER_NOT_FOUND (code: " + code + ", message: " + message +
              ") - removing the stored sign-in");
    // The toast and menu rebuild follow only a real deletion. If another sign-in was stored
    // meanwhile, the user sees nothing, though the caller still gets the error for the old token.
    if (delete_sign_in_of(refresh_token)) {
      request_menu_rebuild();
      show_toast("Your session token is invalid. Please sign in again.", false);
    }
    return Error("Refresh token is invalid or corrupted (USER_NOT_FOUND). User must re-authenticate.");
  }
  if (contains(upper_code, "USER_DISABLED") || contains(upper_message, "USER_DISABLED")) {
    log_debug("User account disabled detected from Firebase refresh error (code: " + code + ", message: " + message +
              ")");
    return Error("USER_DISABLED: User account is disabled. Please contact support.");
  }
  // A refresh token of another Firebase project is as unusable as a
  // revoked one.
  if (bare == "INVALID_GRANT" || bare == "INVALID_REFRESH_TOKEN" || bare == "PROJECT_NUMBER_MISMATCH")
    return Error("Refresh token is invalid or expired. User must re-authenticate.");
  if (bare == "TOKEN_EXPIRED") {
    log_debug("Firebase returned TOKEN_EXPIRED for refresh token request (code: " + code + ", message: " + message +
              ")");
    return Error("Refresh token is invalid or revoked. User must re-authenticate.");
  }
  // Any other code is passed on without a verdict in words, for example "Token refresh failed:
  // BUSY (status: X) (BUSY)".
  return Error("Token refresh failed: " + message + " (" + code + ")");
}

struct FirebaseRefreshResponse {
  std::string id_token;
  std::string refresh_token;
  // The lifetime in seconds arrives as a JSON string; parse_seconds turns it into a number later.
  std::string expires_in;
};

Result<FirebaseRefreshResponse> read_refresh_response(const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::move(parsed).error();
  // With a repeated key it would be unclear which token counts, so the whole answer is refused.
  if (parsed->top_level_duplicate) return Error("a key is given twice");
  const json& top = parsed->value;
  if (!top.is_object())
    return Error("Failed to read the answer: it is " + std::string(top.type_name()) + ", not an object");
  FirebaseRefreshResponse response;
  // All four members must be present and be strings. token_type has a null target: it is checked
  // like the rest, but its value is dropped.
  for (auto [key, field] :
       {std::pair{"id_token", &response.id_token}, std::pair{"refresh_token", &response.refresh_token},
        std::pair{"expires_in", &response.expires_in}, std::pair{"token_type", (std::string*)nullptr}}) {
    const auto it = top.find(key);
    if (it == top.end()) return Error("Failed to read `" + std::string(key) + "`: the answer has none");
    if (!it->is_string()) return Error("Failed to read `" + std::string(key) + "`: it is not a string");
    if (field) *field = it->get<std::string>();
  }
  return response;
}

// Accepts one optional sign and then digits only: "3600" gives 3600 and "-5" gives -5, while "",
// "+" and "36 " are errors.
Result<int64_t> parse_seconds(const std::string& text) {
  if (text.empty()) return Error("the text is empty");
  size_t pos = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (pos == text.size()) return Error("a sign stands alone");
  int64_t value = 0;
  const bool negative = text[0] == '-';
  for (; pos < text.size(); ++pos) {
    if (!is_digit(text[pos])) return Error("a character is not a digit");
    const int digit = text[pos] - '0';
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still fits exactly, while 8 is refused.
    if (value > (INT64_MAX - digit) / 10) return Error("the number does not fit in 64 bits");
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// Keeps the original sign-in time across renewals, so the 30-day session limit is not restarted by
// each refresh. `now` serves only when no record can be loaded.
int64_t stored_created_at_or(int64_t now) {
  auto db = get_database().lock();
  auto stored = load_auth_token(*db);
  if (!stored || !stored->has_value()) return now;
  return (*stored)->created_at;
}

}  // namespace

// Trades the refresh token for a new AuthToken and returns it without storing it; callers compare
// and replace the stored record themselves. A failure at any step, even after the service has
// answered, yields an error and no partial token.
Result<AuthToken> refresh_id_token(const std::string& refresh_token) {
  if (refresh_token.empty()) return Error("Refresh token is empty");
  // An odd length is only logged; the token is still sent and the service decides.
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
  // The address logged ends before the key, which is appended only to the request's own URL.
  log_debug("Refreshing token at URL: " + address +
            "*** (refresh token length: " + std::to_string(refresh_token.size()) + ")");
  HttpRequest request;
  request.method = "POST";
  request.url = address + percent_encode(*key);
  request.header("Content-Type", "application/x-www-form-urlencoded");
  SecretString form(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}));
  request.body = form.str();
  auto answer = send_api_request(*client, request);
  // The body carries the refresh token, so it is cleared right after sending, ahead of every
  // return below.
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

  // Checked only after the body is read, because the reason for a refusal is in the body.
  if (!response.is_success()) return classify_refusal(response, body, refresh_token);

  auto renewed = read_refresh_response(body);
  if (!renewed) return Error("Failed to parse refresh response JSON", std::move(renewed).error());
  SecretString new_id_token(std::move(renewed->id_token));
  SecretString new_refresh_token(std::move(renewed->refresh_token));
  // The new ID token is validated before use, and the uid and e-mail below come from this answer,
  // not from the old record.
  auto user = validate_token_and_get_user(new_id_token.str());
  if (!user) return std::move(user).error();
  auto hardware_id = generate_hardware_id();
  if (!hardware_id) return std::move(hardware_id).error();
  auto lifetime = parse_seconds(renewed->expires_in);
  if (!lifetime) return Error("Failed to parse expires_in", std::move(lifetime).error());

  // Read after the requests, so the lifetime counts from here: at 1,000,000 with "3600",
  // expires_at is 1,003,600.
  const int64_t now = auth_now();
  const int64_t expires_at = now + *lifetime;
  if (new_refresh_token.str() != refresh_token)
    log_debug(
        "[WARN] WARNING: Refresh token changed during refresh (unexpected - Firebase doesn't rotate tokens) "
        "(old length: " +
        std::to_string(refresh_token.size()) + ", new length: " + std::to_string(new_refresh_token.str().size()) + ")");
  if (debug_log_enabled())
    log_debug("Token refresh successful! User: " + email_or_placeholder(*user) + ", expires at " +
              format_expiry(expires_at) + " (in " + format_remaining(*lifetime) +
              "), ID token length: " + std::to_string(new_id_token.str().size()) +
              ", refresh token length: " + std::to_string(new_refresh_token.str().size()));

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

}  // namespace brevora
