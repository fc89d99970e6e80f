/*
 * Calls the maker's web API and turns each answer's status and JSON body into a typed result or an
 * error that explains the failure. The request functions share one path: a new client from
 * maker_api_client, a request from maker_api_request, then send_api_request, after which the
 * status is judged before the body. JSON is parsed strictly where a structure is filled from a
 * success answer, and leniently where a few strings are picked out, as in error answers. Nothing
 * is kept between calls, so the functions depend on no call order among themselves.
 */
#include "auth_api.h"

#include <utility>
#include <vector>

#include "console.h"
#include "logging.h"
#include "text.h"
#include "win32.h"

namespace brevora {

using nlohmann::json;

namespace {

// The message is an argument, so its text is built even when logging is off. Longer or multi-line
// output is therefore put inside an if on the same flag instead.
void log_if(bool on, const std::string& message) {
  if (on) log_debug(message);
}

const char* type_name(const json& value) { return value.type_name(); }

Error missing_field(std::string_view key) {
  return Error("Failed to read `" + std::string(key) + "`: the answer has none");
}
// Names the JSON type that was found: a uid of 7 gives "Failed to read `uid`: it is number, not a
// string". The value itself is not quoted.
Error wrong_type(std::string_view key, const json& value, std::string_view expected) {
  return Error("Failed to read `" + std::string(key) + "`: it is " + std::string(type_name(value)) + ", not " +
               std::string(expected));
}

// A required string member.
Result<std::string> required_string(const json& object, std::string_view key) {
  // On a value that is not an object, find gives end(), which would be reported as a missing
  // member. The readers below check for an object first, so that case gets its own message.
  const auto it = object.find(key);
  if (it == object.end()) return missing_field(key);
  if (!it->is_string()) return wrong_type(key, *it, "a string");
  return it->get<std::string>();
}

// An optional string member: missing or null is none.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrong_type(key, *it, "a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// Any key containing "token" counts, whatever its case, so "refreshToken" and "registration_token"
// both match. "key" must be the whole name, or unrelated names such as "keyboard" would be masked
// too.
bool is_token_key(const std::string& key) {
  const std::string lower = to_lower_ascii(key);
  return contains(lower, "token") || lower == "key" || lower == "api_key" || lower == "apikey";
}

// "Bearer <token>" in place of the credential.
std::string describe_headers(const HttpRequest& request) {
  std::string text = "Request headers:";
  for (const auto& header : request.headers) {
    const bool secret = to_lower_ascii(header.name) == "authorization";
    text += "\n  - " + header.name + ": " + (secret ? std::string("Bearer <token>") : header.value);
  }
  return text;
}

// Error answers of the maker's API: (code, message) from details.code or
// code, and message.
std::pair<std::string, std::string> api_error_code_and_message(const json& body) {
  // A string code inside "details" wins over one at the top level, which is the fallback when
  // "details" is absent or has none. {"details":{"code":"A"},"code":"B"} gives A, and
  // {"details":null,"code":"B"} gives B. A body that is not an object gives "UNKNOWN" and "Unknown
  // error", so callers can pass any parsed JSON.
  std::string code = "UNKNOWN";
  if (body.is_object()) {
    const auto details = body.find("details");
    if (details != body.end()) {
      if (auto nested = string_member(*details, "code"))
        code = *nested;
      else if (auto top = string_member(body, "code"))
        code = *top;
    } else if (auto top = string_member(body, "code")) {
      code = *top;
    }
  }
  return {code, string_member(body, "message").value_or("Unknown error")};
}

}  // namespace

// ---- Conventions -----------------------------------------------------------------

std::string maker_web_base() { return service_base(kMakerApiBaseVariable, kMakerWebBase); }

// The limit becomes the client's timeout. fetch_refresh_token passes kShortRequestLimit, while the
// other requests here rely on the default.
Result<HttpClient> maker_api_client(std::chrono::milliseconds limit) {
  HttpClientOptions options;
  options.user_agent = std::string(kMakerUserAgent);
  options.timeout = limit;
  return HttpClient::create(std::move(options));
}

// A null id_token means no Authorization header; request_sso_redirect uses this because it sends
// the token in the body. The token is copied into the header during the call, so the pointer need
// not outlive it. The caller adds a body, if there is one, to the returned request.
HttpRequest maker_api_request(std::string method, std::string url, const std::string* id_token) {
  const std::string base = maker_web_base();
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (id_token) request.header("Authorization", "Bearer " + *id_token);
  request.header("Content-Type", "application/json");
  request.header("Origin", base);
  request.header("Referer", base + "/");
  return request;
}

// There are two levels of failure. If the request cannot be opened, the whole result is a failure.
// If the head arrived but reading the body failed, the result is still an answer, with its status
// and headers kept and the reason in body_error. Callers can therefore act on a 401 or 404 whose
// body was lost, and must check body() before using it.
HttpResult<ApiAnswer> send_api_request(const HttpClient& client, const HttpRequest& request) {
  auto stream = client.open(request);
  if (!stream) return stream.failure();
  ApiAnswer answer{stream->head(), std::nullopt};
  auto body = stream->read_to_end();
  if (body)
    answer.response.body = std::move(*body);
  else
    answer.body_error = body.failure();
  return answer;
}

// ---- JSON ------------------------------------------------------------------------

std::optional<json> parse_json_lenient(std::string_view text) {
  try {
    // An empty text makes the parser throw and so gives nothing, while the text "null" is valid
    // JSON and gives an optional that holds a JSON null. A result is therefore not necessarily an
    // object; string_member copes with that, but operator[] and contains need a check first.
    return json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string json_text(const json& value, int indent) {
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character. The default handler would throw, and a device's host name or an identifier put into
  // a request could then end the call with an exception.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// An absent member, one of another type and a parent that is not an object all give nothing, so
// lookups can be chained on doubtful input. Use required_string or optional_string where a wrong
// type must be reported.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Works on its own copy, so the caller's value keeps its tokens unless it was moved in. The walk
// goes down through objects and arrays: {"data":{"refreshToken":"abc","uid":"u1"}} becomes
// {"data":{"refreshToken":"***","uid":"u1"}}. Members are overwritten but never added or removed,
// which keeps the iterators valid.
json with_tokens_hidden(json value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_string() && is_token_key(it.key()))
        *it = "***";
      else
        *it = with_tokens_hidden(std::move(*it));
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = with_tokens_hidden(std::move(element));
  }
  return value;
}

Result<FirebaseUserInfo> read_firebase_user_info(const json& data) {
  if (!data.is_object())
    return Error("Failed to read the answer: it is " + std::string(type_name(data)) + ", not an object");
  // The first member that fails ends the reading, and its error names it. uid and expires_at must
  // be strings; email and request_id may be missing or null. expires_at is taken as text here and
  // not parsed, so a malformed time passes this function.
  FirebaseUserInfo user;
  auto uid = required_string(data, "uid");
  if (!uid) return std::move(uid).error();
  user.uid = std::move(*uid);
  auto email = optional_string(data, "email");
  if (!email) return std::move(email).error();
  user.email = std::move(*email);
  // Missing means false, but null is an error here, unlike for email: any value that is present
  // must be a boolean.
  if (const auto verified = data.find("email_verified"); verified != data.end()) {
    if (!verified->is_boolean()) return wrong_type("email_verified", *verified, "a boolean");
    user.email_verified = verified->get<bool>();
  }
  auto expires_at = required_string(data, "expires_at");
  if (!expires_at) return std::move(expires_at).error();
  user.expires_at = std::move(*expires_at);
  auto request_id = optional_string(data, "request_id");
  if (!request_id) return std::move(request_id).error();
  user.request_id = std::move(*request_id);
  return user;
}

Result<DeviceRegistrationResponse> read_device_registration(const json& data) {
  if (!data.is_object())
    return Error("Failed to read the answer: it is " + std::string(type_name(data)) + ", not an object");
  DeviceRegistrationResponse response;
  // Each pair ties a key to the field it fills, so the three required strings share one check.
  // They are read in this order, and the first bad one is the one reported.
  for (auto [key, field] :
       {std::pair{"device_id", &response.device_id}, std::pair{"registered_at", &response.registered_at},
        std::pair{"last_seen", &response.last_seen}}) {
    auto value = required_string(data, key);
    if (!value) return std::move(value).error();
    *field = std::move(*value);
  }
  auto token = optional_string(data, "registration_token");
  if (!token) return std::move(token).error();
  // Missing and null both become an empty string, which is how DeviceRegistrationResponse says
  // that there is no token.
  response.registration_token = token->value_or(std::string());
  return response;
}

// ---- Token validation ------------------------------------------------------------

TokenValidation classify_unauthorized_answer(const std::string& body) {
  // Starts from ApiError, the verdict that decides nothing, and only four known codes change it. A
  // body that is not JSON, such as a proxy's HTML page, therefore cannot end a session. As in
  // api_error_code_and_message, a code in "details" comes before one at the top level.
  TokenValidation verdict;
  verdict.kind = TokenValidation::Kind::ApiError;
  const auto parsed = parse_json_lenient(body);
  std::optional<std::string> code;
  if (parsed && parsed->is_object()) {
    if (const auto details = parsed->find("details"); details != parsed->end()) code = string_member(*details, "code");
    if (!code) code = string_member(*parsed, "code");
  }
  if (!code) {
    verdict.message = "Unauthorized: " + body;
    return verdict;
  }
  if (*code == "TOKEN_REVOKED") {
    log_debug("Token revoked - user signed out centrally");
    verdict.kind = TokenValidation::Kind::Revoked;
  } else if (*code == "TOKEN_EXPIRED") {
    log_debug("Token expired - should refresh");
    verdict.kind = TokenValidation::Kind::Expired;
  } else if (*code == "INVALID_TOKEN") {
    log_debug("Token invalid - malformed");
    verdict.kind = TokenValidation::Kind::Invalid;
  } else if (*code == "USER_DISABLED") {
    log_debug("User account disabled - forcing sign-out");
    verdict.kind = TokenValidation::Kind::UserDisabled;
  } else {
    // The kind stays ApiError, and the unknown code is kept in the text:
    // {"code":"BUSY","message":"Try later"} gives "Try later (BUSY)". Reading *parsed is valid
    // because a code can only have come from it. A new code that should settle the session needs
    // its own branch above.
    verdict.message = string_member(*parsed, "message").value_or("Unknown error") + " (" + *code + ")";
  }
  return verdict;
}

namespace {

std::string validation_url() { return maker_web_base() + "/api/v1/auth/tokens/validate"; }

// Steps shared by both validations for a 2xx answer: the user out of `data`.
Result<FirebaseUserInfo> read_validated_user(const std::string& body, const char* user_error_prefix) {
  // The strict parse is used because it also reports repeated keys. A JSON object holds one value
  // for a key, so the parsed value alone could not show that a second one was given. top and data
  // refer into parsed, which must stay alive until the user has been read.
  auto parsed = parse_json_strict(body);
  if (!parsed) return Error("Failed to parse validation response as JSON", std::move(parsed).error());
  const json& top = parsed->value;
  if (!top.is_object() || !top.contains("data")) return Error("Missing 'data' field in validation response");
  const json& data = top["data"];
  auto user = parsed->member_has_duplicate("data") ? Result<FirebaseUserInfo>(Error("a key is given twice"))
                                                   : read_firebase_user_info(data);
  if (!user) return Error(std::string(user_error_prefix) + json_text(data), std::move(user).error());
  return user;
}

}  // namespace

// An error means that no usable answer came: no client, no connection, or a 2xx answer that could
// not be read as a user. Any other status gives a TokenValidation, with ApiError when it says
// nothing about the session. Callers must therefore check both the result and its kind.
Result<TokenValidation> validate_token(const std::string& id_token) {
  auto client = maker_api_client();
  if (!client) return Error("Failed to create HTTP client", client.error());
  const std::string url = validation_url();
  log_debug("Validating token with API: " + url);
  auto answer = send_api_request(*client, maker_api_request("POST", url, &id_token));
  if (!answer) return Error("Failed to send validation request", answer.error());
  const HttpResponse& response = answer->response;
  log_debug("Validation response status: " + std::to_string(response.status));

  if (response.status == 401) {
    // A lost body is replaced by a text that is not JSON, so the classification ends in ApiError
    // with "Unauthorized: Unknown error". A bare 401 is not taken as a revoked token.
    const std::string body = answer->body() ? *answer->body() : std::string("Unknown error");
    log_debug("Validation error response: " + body);
    return classify_unauthorized_answer(body);
  }
  if (response.status == 503) {
    log_debug("Authentication service unavailable - network error");
    return TokenValidation{TokenValidation::Kind::ApiError, std::nullopt, "Authentication service unavailable"};
  }
  if (response.is_success()) {
    // The status was a success but the body was lost. body_error is read without a check, which
    // relies on it being set whenever body() gives nothing, as send_api_request does after a
    // failed read.
    if (!answer->body()) return Error("Failed to read validation response", answer->body_error->error);
    log_debug("Token validation response (200 OK): " + *answer->body());
    auto user = read_validated_user(*answer->body(), "Failed to parse user info from validation response. Data: ");
    if (!user) return std::move(user).error();
    log_debug("Token validation successful for user: " + email_or_placeholder(*user));
    return TokenValidation{TokenValidation::Kind::Valid, std::move(*user), {}};
  }
  const std::string body = answer->body() ? *answer->body() : std::string("Unknown error");
  log_debug("Validation failed with status " + response.status_text() + ": " + body);
  return TokenValidation{TokenValidation::Kind::ApiError, std::nullopt, "Validation failed: " + body};
}

// Sends the same request as validate_token but gives no verdict: any status outside 2xx, 401
// included, becomes an error whose text carries the code. It suits callers that only need the
// user; use validate_token where a revoked token must be told from an outage. The logging flag is
// read once, so a change during the call does not leave its log half written.
Result<FirebaseUserInfo> validate_token_and_get_user(const std::string& id_token) {
  const bool logging = debug_log_enabled();
  auto client = maker_api_client();
  if (!client) return Error("Failed to create HTTP client", client.error());
  const std::string url = validation_url();
  log_if(logging, "Validating token with API: " + url);
  HttpRequest request = maker_api_request("POST", url, &id_token);
  log_if(logging, describe_headers(request) + "\n  - User-Agent: " + std::string(kMakerUserAgent));
  auto answer = send_api_request(*client, request);
  if (!answer) return Error("Failed to send validation request", answer.error());
  const HttpResponse& response = answer->response;
  if (logging) {
    log_debug("Response status: " + std::to_string(response.status));
    std::string headers = "Response headers:";
    for (const auto& header : response.headers) headers += "\n  - " + header.name + ": " + header.value;
    log_debug(headers);
  }

  if (response.is_success()) {
    if (!answer->body()) return Error("Failed to read validation response", answer->body_error->error);
    log_if(logging, "Token validation response (200 OK): " + *answer->body());
    auto user = read_validated_user(*answer->body(), "Failed to parse user info. Data: ");
    if (!user) return std::move(user).error();
    log_if(logging, "Token validation successful!\n  - User UID: " + user->uid +
                        "\n  - User email: " + email_or_placeholder(*user) + "\n  - Email verified: " +
                        (user->email_verified ? "true" : "false") + "\n  - Token expires at: " + user->expires_at);
    return user;
  }

  const std::string body = answer->body() ? *answer->body() : std::string("Unknown error");
  log_if(logging, "Error response body: " + body);
  // A body that is not JSON is quoted with the status. Otherwise the message and code are taken
  // out: {"message":"Sign in again","details":{"code":"TOKEN_EXPIRED"}} gives "Token validation
  // failed: Sign in again (code: TOKEN_EXPIRED)".
  const auto parsed = parse_json_lenient(body);
  if (!parsed) return Error("Token validation failed with status " + response.status_text() + ": " + body);
  const auto [code, message] = api_error_code_and_message(*parsed);
  if (logging) {
    log_debug("Parsed error JSON: " + json_text(*parsed));
    log_debug("Error code: " + code);
    log_debug("Error message: " + message);
  }
  return Error("Token validation failed: " + message + " (code: " + code + ")");
}

// ---- Refresh-token fetch ---------------------------------------------------------

Result<std::string> fetch_refresh_token(const std::string& id_token) {
  auto client = maker_api_client(kShortRequestLimit);
  if (!client) return Error("Failed to create HTTP client", client.error());
  const std::string url = maker_web_base() + "/api/v1/auth/get-refresh-token";
  log_debug("Fetching refresh token from API: " + url);
  auto answer = send_api_request(*client, maker_api_request("POST", url, &id_token));
  if (!answer) return Error("Failed to send refresh token request", answer.error());
  const HttpResponse& response = answer->response;
  log_debug("Refresh token API response status: " + std::to_string(response.status));

  if (!response.is_success()) {
    const std::string body = answer->body() ? *answer->body() : std::string("Unknown error");
    log_debug("Refresh token API error: " + body);
    return Error("API returned error: " + body);
  }
  if (!answer->body()) return Error("Failed to read refresh token response body", answer->body_error->error);
  const std::string& body = *answer->body();
  // The lenient parse decides whether there is a document. The strict one runs only after it has
  // failed, to supply a cause for the error.
  const auto parsed = parse_json_lenient(body);
  if (debug_log_enabled())
    log_debug("Refresh token API response body: " + (parsed ? json_text(with_tokens_hidden(*parsed)) : body));
  if (!parsed) {
    auto strict = parse_json_strict(body);  // for the parser's own description
    return Error("Failed to parse refresh token response as JSON",
                 strict ? Error("not a JSON document") : std::move(strict).error());
  }
  if (debug_log_enabled())
    log_debug("Parsed refresh token response JSON: " + json_text(with_tokens_hidden(*parsed), 2));

  // contains must come before the lookup: on a const value, operator[] with an absent key is
  // undefined behaviour in nlohmann::json. A "data" that is not an object, or a refreshToken that
  // is not a string, falls through to the format error below.
  if (parsed->is_object() && parsed->contains("data")) {
    if (auto token = string_member((*parsed)["data"], "refreshToken")) {
      log_debug("Successfully retrieved refresh token from API (length: " + std::to_string(token->size()) + ")");
      return std::move(*token);
    }
  }
  // The answer is quoted with its tokens hidden: it may still carry one
  // under another key.
  const std::string shown = json_text(with_tokens_hidden(*parsed), 2);
  log_debug(
      "API response does not follow standard format. Expected: { \"success\": true, \"data\": { \"refreshToken\": "
      "\"...\" }, \"meta\": {...} }. Actual response: " +
      shown);
  return Error(
      "API response does not follow standard format. Expected 'data.refreshToken' (camelCase) field. Actual "
      "response structure: " +
      shown);
}

// ---- Devices ---------------------------------------------------------------------

DeviceVerifyResult verify_device_detailed(const std::string& id_token, const std::string& hardware_id) {
  // The result holds either a DeviceVerification or a DeviceVerifyError, whose kind lets callers
  // tell a deregistered device from an unknown one without reading texts. The message is filled
  // for Failed only; the two 404 kinds leave it empty.
  auto client = maker_api_client();
  if (!client)
    return DeviceVerifyError{DeviceVerifyError::Kind::Failed,
                             "Failed to create HTTP client: " + client.error().full_message()};
  // Percent-encoded although an identifier is hexadecimal digits and
  // hyphens: it comes from the registry, which anyone on the machine can edit.
  const std::string url =
      maker_web_base() + "/api/v1/apps/Brevora/devices/verify?hardware_id=" + percent_encode(hardware_id);
  auto answer = send_api_request(*client, maker_api_request("GET", url, &id_token));
  if (!answer)
    return DeviceVerifyError{DeviceVerifyError::Kind::Failed,
                             "Failed to send verify request: " + answer.error().full_message()};
  const HttpResponse& response = answer->response;

  if (response.status == 404) {
    // A lost or empty body does not parse and so counts as NotFound. Deregistered needs the exact
    // text "device_deregistered" in "error", so a plain 404 is never read as a deliberate removal.
    const auto parsed = parse_json_lenient(answer->body() ? *answer->body() : std::string());
    if (parsed && string_member(*parsed, "error") == std::optional<std::string>("device_deregistered"))
      return DeviceVerifyError{DeviceVerifyError::Kind::Deregistered, {}};
    return DeviceVerifyError{DeviceVerifyError::Kind::NotFound, {}};
  }
  if (!response.is_success())
    return DeviceVerifyError{DeviceVerifyError::Kind::Failed, "Verify failed with status " + response.status_text()};

  auto parsed = parse_json_strict(answer->body() ? *answer->body() : std::string());
  if (!parsed)
    return DeviceVerifyError{DeviceVerifyError::Kind::Failed,
                             "Failed to parse verify response: " + parsed.error().full_message()};
  const json& top = parsed->value;
  // Points into parsed, or is null when "data" is absent or not an object, so the lookups below
  // need only one test.
  const json* data = top.is_object() && top.contains("data") && top["data"].is_object() ? &top["data"] : nullptr;
  DeviceVerification verification;
  // The members may stand at the top level or inside "data", and the top level wins.
  // {"registered":true,"data":{"registered":false}} gives true. Only booleans count, and when
  // neither place has one the device stays unregistered, which is not an error. The two members
  // are looked up separately, so the flag may come from one level and the token from the other.
  if (top.is_object() && top.contains("registered") && top["registered"].is_boolean())
    verification.registered = top["registered"].get<bool>();
  else if (data && data->contains("registered") && (*data)["registered"].is_boolean())
    verification.registered = (*data)["registered"].get<bool>();
  verification.registration_token = string_member(top, "registration_token");
  if (!verification.registration_token && data)
    verification.registration_token = string_member(*data, "registration_token");
  return verification;
}

// Flattens the detailed result for callers that need only a text. Both 404 cases begin with
// "Device not found", and the deregistered one adds its code after a colon.
Result<DeviceVerification> verify_device(const std::string& id_token, const std::string& hardware_id) {
  DeviceVerifyResult result = verify_device_detailed(id_token, hardware_id);
  if (auto* verified = std::get_if<DeviceVerification>(&result)) return std::move(*verified);
  const auto& failure = std::get<DeviceVerifyError>(result);
  switch (failure.kind) {
    case DeviceVerifyError::Kind::NotFound:
      return Error("Device not found");
    case DeviceVerifyError::Kind::Deregistered:
      return Error("Device not found: device_deregistered");
    case DeviceVerifyError::Kind::Failed:
      break;
  }
  return Error(failure.message);
}

namespace {

std::optional<std::string> host_name_from_environment() {
  // The first variable that is set and not empty wins, so an empty COMPUTERNAME still lets
  // HOSTNAME be tried.
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = get_env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

json registration_body(const std::optional<DeviceDetails>& details, const std::string& hardware_id,
                       const std::string& app_version) {
  // nlohmann's object keeps its keys sorted, which is the order the service
  // is sent them in.
  json body = json::object();
  body["hardware_id"] = hardware_id;
  body["app_version"] = app_version;
  const DeviceDetails defaults;
  const DeviceDetails& settings = details ? *details : defaults;
  // The environment is asked only when no details were given at all. Details without a host name
  // leave "hostname" out of the body, so a caller that passes them must fill it in to have one
  // sent.
  const std::optional<std::string> hostname = details ? details->hostname : host_name_from_environment();
  if (hostname) body["hostname"] = *hostname;
  body["enabled"] = settings.enabled;
  body["cloud_sync_enabled"] = settings.cloud_sync_enabled;
  body["show_popup"] = settings.show_popup;
  return body;
}

}  // namespace

// Success takes three things: a 2xx status, a "success" member that is true, and a "data" object
// with the required fields. A refusal can thus arrive with a 2xx status or with an error status,
// and both paths put the service's own message in the error when it gave one.
Result<DeviceRegistrationResponse> register_device(const std::string& id_token, const std::string& hardware_id,
                                                   const std::string& app_version,
                                                   const std::optional<DeviceDetails>& details) {
  const bool logging = debug_log_enabled();
  auto client = maker_api_client();
  if (!client) return Error("Failed to create HTTP client", client.error());
  const std::string url = maker_web_base() + "/api/v1/apps/Brevora/register";
  log_if(logging, "Registering device at URL: " + url);
  log_if(logging, "Hardware ID: " + hardware_id);
  log_if(logging, "App version: " + app_version);
  const json body = registration_body(details, hardware_id, app_version);
  HttpRequest request = maker_api_request("POST", url, &id_token);
  request.body = json_text(body);
  log_if(logging, "Request body: " + request.body);
  log_if(logging, describe_headers(request));

  auto answer = send_api_request(*client, request);
  if (!answer) return Error("Failed to send registration request", answer.error());
  const HttpResponse& response = answer->response;
  log_if(logging, "Response status: " + std::to_string(response.status));

  if (response.is_success()) {
    // A lost body is parsed as empty text. When that fails, the read error is given as the cause,
    // since it says more than a parser complaining about nothing.
    auto parsed = parse_json_strict(answer->body() ? *answer->body() : std::string());
    if (!parsed)
      return Error("Failed to parse registration response",
                   answer->body() ? std::move(parsed).error() : answer->body_error->error);
    const json& top = parsed->value;
    const auto success_flag = top.is_object() ? top.find("success") : top.end();
    // Must be a JSON boolean: "success":"true" or 1 counts as a refusal. This comes before the
    // check for "data", so that a refusal reports the service's message and not a missing field.
    // The object test comes first because the iterator means nothing for other types.
    if (!top.is_object() || success_flag == top.end() || !success_flag->is_boolean() || !success_flag->get<bool>())
      return Error("Registration failed: " + string_member(top, "message").value_or("Registration failed"));
    if (!top.contains("data")) return Error("Missing 'data' field in registration response");
    auto registration = parsed->member_has_duplicate("data")
                            ? Result<DeviceRegistrationResponse>(Error("a key is given twice"))
                            : read_device_registration(top["data"]);
    if (!registration) return Error("Failed to parse device registration response", std::move(registration).error());
    return registration;
  }

  const std::string text = answer->body() ? *answer->body() : std::string("Unknown error");
  log_if(logging, "Error response body: " + text);
  const auto parsed = parse_json_lenient(text);
  if (!parsed) return Error("Registration failed with status " + response.status_text() + ": " + text);
  const auto [code, message] = api_error_code_and_message(*parsed);
  if (logging) {
    log_debug("Parsed error JSON: " + json_text(*parsed));
    log_debug("Error code: " + code);
    log_debug("Error message: " + message);
  }
  return Error("Registration failed: " + message + " (code: " + code + ")");
}

// ---- Single sign-on ----------------------------------------------------------------

namespace {

// Both on the standard error stream and, when on, in the debug log.
void report(const std::string& line) {
  write_stderr_line(mask_secrets(line));
  if (debug_log_enabled()) write_debug_log(line);
}

// Scheme, host and path only: the query of a signed-in address is a credential.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

// Exchanges the ID token for an address that opens the site signed in. The returned address is a
// credential in itself, so the whole of it goes to the caller only, and the lines written here
// about it are cut by without_query.
Result<std::string> request_sso_redirect(const std::string& id_token, const std::string& redirect_path) {
  const bool logging = debug_log_enabled();
  auto client = maker_api_client();
  if (!client) return Error("Failed to create HTTP client", client.error());
  const std::string base = maker_web_base();
  const std::string url = base + "/api/v1/auth/sso";
  log_if(logging, "Calling SSO endpoint: " + url);
  log_if(logging, "Redirect to: " + redirect_path);
  // No Authorization header here: this endpoint takes the token as the "token" member of the body.
  HttpRequest request = maker_api_request("POST", url, nullptr);
  request.body = json_text(json{{"redirectTo", redirect_path}, {"token", id_token}});
  auto answer = send_api_request(*client, request);
  // The body holds the ID token in plain text. It is cleared as soon as the request has returned
  // and before the error check, so a failed send clears it too.
  secure_clear(request.body);
  if (!answer) return Error("Failed to send SSO request", answer.error());
  const HttpResponse& response = answer->response;
  log_if(logging, "SSO response status: " + std::to_string(response.status));
  log_if(logging, "SSO response headers:");
  for (const auto& header : response.headers) {
    const bool cookie = to_lower_ascii(header.name) == "set-cookie";
    report("  " + header.name + ": " + (cookie ? std::string("... (cookie)") : "\"" + header.value + "\""));
  }

  if (!response.is_success()) {
    const std::string body = answer->body() ? *answer->body() : std::string("Unknown error");
    const auto parsed = parse_json_lenient(body);
    if (!parsed) return Error("SSO failed with status " + response.status_text() + ": " + body);
    // The text comes from "message", else from "error": {"error":"bad path"} gives "SSO failed:
    // bad path". Valid JSON that is not an object has neither and gives the fixed text.
    auto message = string_member(*parsed, "message");
    if (!message) message = string_member(*parsed, "error");
    return Error("SSO failed: " + message.value_or("SSO failed"));
  }
  if (!answer->body()) return Error("Failed to read SSO response body", answer->body_error->error);
  const auto parsed = parse_json_lenient(*answer->body());
  if (!parsed) {
    auto strict = parse_json_strict(*answer->body());
    return Error("Failed to parse SSO response JSON",
                 strict ? Error("not a JSON document") : std::move(strict).error());
  }
  // A copy for output only. The result below is read from *parsed, because this copy loses its
  // tokens and the query of its address.
  json shown = with_tokens_hidden(*parsed);
  // The signed-in address carries the session in its query.
  if (shown.is_object() && shown.contains("data") && shown["data"].is_object() &&
      shown["data"].contains("redirectUrl") && shown["data"]["redirectUrl"].is_string())
    shown["data"]["redirectUrl"] = without_query(shown["data"]["redirectUrl"].get<std::string>());
  log_if(logging, "SSO response body: " + json_text(shown));
  log_if(logging, "SSO response parsed: " + json_text(shown, 2));

  // For a document that is not an object both sides are end(), so the test below reports it as a
  // missing field. Once past that test, *parsed is known to be an object and contains can be used
  // freely.
  const auto success_flag = parsed->is_object() ? parsed->find("success") : parsed->end();
  if (success_flag == parsed->end() || !success_flag->is_boolean())
    return Error("Missing 'success' field in SSO response");
  if (!success_flag->get<bool>()) {
    // Null pointers stand for absent members, since operator[] on a const value must not be given
    // a missing key. {"success":false,"message":"Denied"} gives "SSO failed: Denied (code:
    // UNKNOWN, requestId: )".
    const json* details = parsed->contains("details") ? &(*parsed)["details"] : nullptr;
    const json* meta = parsed->contains("meta") ? &(*parsed)["meta"] : nullptr;
    const std::string code = details ? string_member(*details, "code").value_or("UNKNOWN") : "UNKNOWN";
    const std::string request_id = meta ? string_member(*meta, "requestId").value_or("") : "";
    auto message = string_member(*parsed, "message");
    if (!message) message = string_member(*parsed, "error");
    const std::string failure =
        "SSO failed: " + message.value_or("SSO failed") + " (code: " + code + ", requestId: " + request_id + ")";
    log_if(logging, "[ERROR] " + failure);
    return Error(failure);
  }
  if (!parsed->contains("data")) {
    report("[ERROR] SSO response missing 'data' field: " + json_text(shown, 2));
    return Error("SSO response missing 'data' field");
  }
  const json& data = (*parsed)["data"];
  auto redirect = string_member(data, "redirectUrl");
  if (!redirect) {
    report("[ERROR] SSO response missing redirectUrl in data: " + json_text(with_tokens_hidden(data), 2));
    return Error("SSO response missing redirectUrl");
  }
  if (logging) {
    if (parsed->contains("meta"))
      if (auto id = string_member((*parsed)["meta"], "requestId")) log_debug("SSO requestId: " + *id);
    if (auto user = string_member(data, "userId")) log_debug("SSO userId: " + *user);
    if (auto email = string_member(data, "email")) log_debug("SSO email: " + *email);
    // Notes only that a session token is there; its value is not put into the line.
    if (string_member(data, "sessionToken")) log_debug("Got session token from response: ***");
  }
  std::string address = *redirect;
  // rfind with position 0 tests for a prefix. An address without a scheme is joined to the base as
  // it stands, with no slash added: "/welcome?s=1" becomes the base followed by "/welcome?s=1".
  if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
    report("[WARNING] Server returned relative URL: " + without_query(address) + ". Prepending base URL.");
    address = base + address;
  }
  report("SSO successful, redirect URL from server: " + without_query(address));
  return address;
}

}  // namespace brevora
