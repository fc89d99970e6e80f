// The updater's handle on the update service and the update check: one GET
// that says what applies to the running version, retried on transport
// failures, with the outcome decided from the service's flags.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_version.h"
#include "http_client.h"
#include "messages.h"

namespace brevora {

inline constexpr const char* kUpdaterUserAgent = "Brevora/1.0.72 Updater";
// The maker's API base; BREVORA_UPDATE_BASE in the process environment
// replaces it (tests point it at a loopback fake).
inline constexpr const char* kUpdateServiceBase = "https://api.brevora.app/api/v1";
inline constexpr const char* kUpdateBaseVariable = "BREVORA_UPDATE_BASE";
// The maker's web origin, sent with status reports.
inline constexpr const char* kMakerWebOrigin = "https://brevora.app";

inline constexpr std::chrono::milliseconds kUpdateApiTimeout{30'000};
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout{300'000};
inline constexpr int kUpdateCheckAttempts = 4;

using RetryWaits = std::array<std::chrono::milliseconds, kUpdateCheckAttempts - 1>;
inline constexpr RetryWaits kUpdateRetryWaits{std::chrono::seconds(1), std::chrono::seconds(5),
                                              std::chrono::seconds(15)};

struct UpdateClient {
  UpdateClient(HttpClient api_client, HttpClient download_client)
      : api(std::move(api_client)), download(std::move(download_client)) {}

  std::string app_key = "brevora";
  std::string platform = "windows";
  std::string version = kAppVersion;
  std::string channel = "stable";
  HttpClient api;       // 30 s per request
  HttpClient download;  // 300 s per request, body included
  // How the waits between check attempts pass; a plain sleep when empty.
  // Tests record the waits instead of sitting through them.
  std::function<void(std::chrono::milliseconds)> wait_for;
};

// The update service base as it applies now (the override or the built-in).
std::string update_service_base();

UpdateResult<UpdateClient> make_update_client();

// ".../updates/brevora/check?platform=windows&currentVersion=1.0.72&channel=stable"
// and "&hardwareId=" with the identifier percent-encoded when there is one.
std::string update_check_url(const UpdateClient& client, const std::string& base,
                             const std::optional<std::string>& hardware_id);

// Whether `version` is one of the comma-separated entries of `skipped`
// (entries trimmed, the version compared as it is).
bool is_version_listed(std::string_view skipped, std::string_view version);

// The outcome for a successful answer; `skipped` says whether the offered
// version was declined by the user (asked only for rows that need it).
UpdateCheckResult decide_update_result(const UpdateCheckData& data,
                                       const std::function<bool(const std::string&)>& skipped);

// One request and the reading of its answer.
UpdateResult<UpdateCheckData> run_check_attempt(const UpdateClient& client, const std::string& url);

// The whole check: attempts with retries (waits through the client's
// `wait_for`), the settings it records, the decision.
UpdateResult<UpdateCheckResult> run_update_check(const UpdateClient& client);

}  // namespace brevora
