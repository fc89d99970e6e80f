// The maker's web API as the account code talks to it: the base address,
// the request conventions shared by every call, the strict reading of its
// answers, and the device verification with its three kinds of failure.
// The request functions themselves are declared in auth.h.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth.h"
#include "http_client.h"
#include "result.h"
#include "strict_json.h"

namespace brevora {

inline constexpr std::string_view kMakerWebBase = "https://nolmark.works";
inline constexpr std::string_view kMakerApiBaseVariable = "BREVORA_API_BASE";
inline constexpr std::string_view kMakerUserAgent = "Brevora/1.0.72 (Windows Desktop App)";
inline constexpr std::string_view kBrevoraVersion = "1.0.72";

// Requests that the conventions leave without a time limit still get one:
// a silent server must not hold the main thread (and the tray) for good. A
// request that runs out counts as network trouble, which never signs out.
inline constexpr std::chrono::milliseconds kUnboundedRequestLimit{120'000};
// The usage events and the refresh-token fetch are bounded as a whole.
inline constexpr std::chrono::milliseconds kShortRequestLimit{10'000};

// The built-in base, or the BREVORA_API_BASE override of the process
// environment (https, or http for a loopback host).
std::string maker_web_base();

// A client with the maker-API user agent.
Result<HttpClient> maker_api_client(std::chrono::milliseconds limit = kUnboundedRequestLimit);

// `Authorization` (when a token is given), `Content-Type`, `Origin` and
// `Referer`, in that order.
HttpRequest maker_api_request(std::string method, std::string url, const std::string* id_token);

// An answer whose body could not be read keeps its status and headers, so
// each caller can decide what an unreadable body means for it.
struct ApiAnswer {
  HttpResponse response;
  std::optional<HttpError> body_error;
  const std::string* body() const { return body_error ? nullptr : &response.body; }
};
HttpResult<ApiAnswer> send_api_request(const HttpClient& client, const HttpRequest& request);

// Plain parsing for answers whose keys are only looked at; nothing when the
// text is not JSON.
std::optional<nlohmann::json> parse_json_lenient(std::string_view text);

// Serialised without ever throwing: invalid UTF-8 becomes U+FFFD.
std::string json_text(const nlohmann::json& value, int indent = -1);

// The string member `key` of `object`, when `object` is an object and the
// member is a string.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);

// The record readers. Errors name the offending key.
Result<FirebaseUserInfo> read_firebase_user_info(const nlohmann::json& data);
Result<DeviceRegistrationResponse> read_device_registration(const nlohmann::json& data);

// The verdict of a 401 answer to a token validation.
TokenValidation classify_unauthorized_answer(const std::string& body);

// The JSON with every token-like member's value replaced by "***", for log
// lines that quote an answer.
nlohmann::json with_tokens_hidden(nlohmann::json value);

struct DeviceVerifyError {
  enum class Kind : uint8_t { NotFound, Deregistered, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only
};
using DeviceVerifyResult = std::variant<DeviceVerification, DeviceVerifyError>;

// `verify_device` with the kind of failure kept.
DeviceVerifyResult verify_device_detailed(const std::string& id_token, const std::string& hardware_id);

}  // namespace brevora
