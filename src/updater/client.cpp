/*
 * Asks the update service what applies to the running version and turns the answer into one result
 * for the user interface. run_update_check builds the URL, repeats run_check_attempt while the
 * failure is a network one, then records the check times, decides and stores the offer. The error
 * kind carries the retry decision: an answer that was received but refused or unreadable ends the
 * check at once. The settings are reached through the database lock, which each helper takes for
 * itself and releases before the next one runs.
 */
#include "client.h"

#include <thread>

#include "clock.h"
#include "console.h"
#include "database.h"
#include "hardware_id.h"
#include "settings.h"
#include "text.h"

namespace brevora {

namespace {

using Kind = UpdateCheckResult::Kind;

// The kind is tested from the most specific down, and the first match words the message. The cause
// may be null, so it is mentioned only when there is one, and only for connection and unclassified
// failures.
std::string describe_send_failure(const HttpError& failure) {
  const std::string error = failure.error.message();
  const Error* cause = failure.error.cause();
  const std::string source = cause ? cause->full_message() : std::string();
  if (failure.kind == HttpErrorKind::Timeout) return "Request timeout: " + error;
  if (is_connect_failure(failure.kind)) {
    std::string reason = "Connection failed: " + error;
    if (cause) reason += " (underlying: " + source + ")";
    if (contains(error, "certificate") || contains(error, "TLS") || contains(error, "SSL"))
      reason += " - Possible TLS/SSL certificate issue";
    return reason;
  }
  if (failure.kind == HttpErrorKind::Transfer) return "Request error: " + error;
  std::string reason = "Network error: " + error;
  if (cause) reason += " (source: " + source + ")";
  return reason;
}

// The answer of a 404 that says there is simply no release for us.
UpdateCheckData no_release_answer(const UpdateClient& client) {
  // With `update` left empty, none of the offering branches of decide_update_result can match, so
  // this answer cannot turn into an offer.
  UpdateCheckData data;
  data.next_check_in_hours = kDefaultUpdateCheckHours;
  data.current_version = client.version;
  data.latest_version = client.version;
  return data;
}

// Accepts the code in either field or a telling phrase in the message. An absent error compares
// unequal to the text, so it needs no check of its own.
bool says_not_found(const ApiErrorResponse& answer) {
  return answer.error == "NOT_FOUND" || answer.code == "NOT_FOUND" ||
         (answer.message && (contains(*answer.message, "No release found") || contains(*answer.message, "not found")));
}

// The service's own message wins, then its error code, then a sentence chosen by status. A 503
// with an unreadable body gives the "temporarily unavailable" text; a status outside the listed
// ones shows the raw body.
std::string refusal_message(int status, const std::string& status_text, const std::string& body) {
  if (auto answer = read_api_error_response(body)) {
    if (answer->message) return *answer->message;
    if (answer->error) return "Update check failed: " + *answer->error;
  }
  if (status == 401 || status == 403) return "Authentication failed for update service. Please sign in again.";
  if (status == 429) return "Too many update check requests. Please wait a few minutes and try again.";
  if (status >= 500 && status <= 599) return "Update service is temporarily unavailable. Please try again later.";
  return "Update check failed (HTTP " + status_text + "): " + body;
}

// The cast drops fractions: 1500 ms would read "1s". The retry waits in use are whole seconds.
std::string seconds_text(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s";
}

// A failed write is only logged, so the check result still reaches the caller. A clock before the
// epoch is stored as 0.
void record_check_times(uint32_t next_hours) {
  auto db = get_database().lock();
  const int64_t now = unix_now();
  if (auto saved = set_setting(*db, kLastUpdateCheckSetting, std::to_string(now < 0 ? 0 : now)); !saved)
    write_stderr_line("[WARN] [UPDATER] Failed to save check timestamp: " + saved.error().full_message());
  if (auto saved = set_setting(*db, kNextUpdateCheckHoursSetting, std::to_string(next_hours)); !saved)
    write_stderr_line("[WARN] [UPDATER] Failed to save next check hours: " + saved.error().full_message());
}

// A list that is missing or cannot be read counts as empty, so the version is still offered.
bool version_skipped_by_user(const std::string& version) {
  std::string list;
  {
    // The block ends the database lock before the list is searched and the log line written.
    auto db = get_database().lock();
    if (auto stored = get_setting(*db, kSkippedVersionsSetting); stored && *stored) list = **stored;
  }
  const bool skipped = is_version_listed(list, version);
  if (skipped) write_stderr_line("[UPDATER] Version " + version + " was skipped by user");
  return skipped;
}

// A result without an update overwrites the setting with empty text, so an earlier offer does not
// linger.
void record_offered_update(const UpdateCheckResult& result) {
  const std::string stored = result.update ? write_update_info(*result.update) : std::string();
  auto db = get_database().lock();
  (void)set_setting(*db, kAvailableUpdateSetting, stored);
}

// Leaves next_check_hours at its default; nothing_offered is the one that fills it in.
UpdateCheckResult offer(Kind kind, const UpdateInfo& update, std::optional<std::string> message) {
  UpdateCheckResult result;
  result.kind = kind;
  result.update = update;
  result.message = std::move(message);
  return result;
}

UpdateCheckResult nothing_offered(Kind kind, uint32_t hours, std::optional<std::string> message = std::nullopt) {
  UpdateCheckResult result;
  result.kind = kind;
  result.next_check_hours = hours;
  result.message = std::move(message);
  return result;
}

}  // namespace

std::string update_service_base() { return service_base(kUpdateBaseVariable, kUpdateServiceBase); }

// Two clients are needed because the timeout belongs to the client and a download may take far
// longer than a check. If either cannot be created, no UpdateClient is returned.
UpdateResult<UpdateClient> make_update_client() {
  auto api = HttpClient::create({kUpdaterUserAgent, kUpdateApiTimeout});
  if (!api) return UpdateError::network("Failed to create HTTP client: " + api.error().full_message());
  auto download = HttpClient::create({kUpdaterUserAgent, kUpdateDownloadTimeout});
  if (!download) return UpdateError::network("Failed to create HTTP client: " + download.error().full_message());
  return UpdateClient(std::move(*api), std::move(*download));
}

// Only the hardware identifier is percent-encoded. The client's fields go in as they are, so they
// must hold text that is valid in a URL.
std::string update_check_url(const UpdateClient& client, const std::string& base,
                             const std::optional<std::string>& hardware_id) {
  std::string url = base + "/updates/" + client.app_key + "/check?platform=" + client.platform +
                    "&currentVersion=" + client.version + "&channel=" + client.channel;
  if (hardware_id) url += "&hardwareId=" + percent_encode(*hardware_id);
  return url;
}

// Walks from comma to comma. In "1.0.70, 1.0.71" the first entry ends at index 6, the search
// restarts at 7, and " 1.0.71" matches once trimmed. Whole entries are compared, so "1.0.7"
// matches neither.
bool is_version_listed(std::string_view skipped, std::string_view version) {
  size_t start = 0;
  while (true) {
    const size_t comma = skipped.find(',', start);
    const std::string_view entry =
        skipped.substr(start, comma == std::string_view::npos ? skipped.npos : comma - start);
    if (trim(entry) == version) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// The order of the tests is the precedence: blocked, rollback, forced update, maintenance,
// optional update. An answer that is both blocked and in maintenance gives Blocked if it carries
// an update; without one it falls through to Maintenance.
UpdateCheckResult decide_update_result(const UpdateCheckData& data,
                                       const std::function<bool(const std::string&)>& skipped) {
  const bool has_update = data.update.has_value();
  if (data.current_version_blocked && has_update)
    return offer(Kind::Blocked, *data.update,
                 data.user_message.value_or("Your version (" + data.current_version +
                                            ") has a critical security vulnerability and cannot be used. "
                                            "Please update immediately."));
  if (data.force_rollback && has_update)
    return offer(Kind::ForceRollback, *data.update,
                 data.user_message.value_or("A critical issue has been detected. Please rollback to a safe version."));
  if (data.force_update && has_update)
    return offer(
        Kind::ForceUpdate, *data.update,
        data.user_message.value_or("Version " + data.update->version + " is required to continue using Brevora."));
  if (data.maintenance_mode)
    return nothing_offered(
        Kind::Maintenance, data.next_check_in_hours,
        data.maintenance_message.value_or("Update service is temporarily unavailable. Please try again later."));
  if (data.update_available && has_update) {
    // Only an optional update consults the skip list; the forced kinds above return before it. An
    // empty `skipped` function means nothing was declined.
    if (skipped && skipped(data.update->version)) return nothing_offered(Kind::NoUpdate, data.next_check_in_hours);
    return offer(Kind::UpdateAvailable, *data.update, data.user_message);
  }
  return nothing_offered(Kind::NoUpdate, data.next_check_in_hours);
}

// Reports a Network error only when no answer was received, since that is the kind
// run_update_check retries. Every later failure gets another kind and stops the check.
UpdateResult<UpdateCheckData> run_check_attempt(const UpdateClient& client, const std::string& url) {
  HttpRequest request;
  request.url = url;
  auto answer = client.api.send(request);
  if (!answer)
    return UpdateError::network("Failed to send update check request: " + describe_send_failure(answer.failure()));
  const HttpResponse& response = *answer;

  // A 404 has two meanings: the service knows the request but has no release, which is a normal
  // answer, or the address itself is wrong, which is an error. The body tells them apart.
  if (response.status == 404) {
    write_stderr_line("[UPDATER] Update check returned 404: " + response.body);
    auto refusal = read_api_error_response(response.body);
    if (refusal && says_not_found(*refusal)) return no_release_answer(client);
    return UpdateError::check_failed("Update service endpoint not found");
  }
  if (!response.is_success()) {
    write_stderr_line("[UPDATER] Update check failed: HTTP " + response.status_text() + " - " + response.body);
    return UpdateError::check_failed(refusal_message(response.status, response.status_text(), response.body));
  }
  auto parsed = read_update_check_response(response.body);
  if (!parsed) return UpdateError::json("Failed to parse update check response: " + parsed.error().full_message());
  if (!parsed->success) return UpdateError::check_failed("Update check returned success=false");
  return std::move(parsed->data);
}

UpdateResult<UpdateCheckResult> run_update_check(const UpdateClient& client) {
  // Failing to get an identifier does not stop the check; the URL then goes without that
  // parameter.
  std::optional<std::string> hardware_id;
  if (auto id = generate_hardware_id()) hardware_id = std::move(*id);
  const std::string url = update_check_url(client, update_service_base(), hardware_id);

  std::optional<UpdateCheckData> data;
  // Up to four attempts with waits of 1, 5 and 15 seconds between them. The loop is left either by
  // a return or with `data` filled, which the code after it relies on.
  for (int attempt = 1; attempt <= kUpdateCheckAttempts; ++attempt) {
    auto outcome = run_check_attempt(client, url);
    if (outcome) {
      data = std::move(*outcome);
      break;
    }
    const UpdateError& error = outcome.error();
    if (error.kind != UpdateError::Kind::Network) {
      write_stderr_line("[UPDATER] Update check returned API error (not retrying): " + error.display_text());
      return error;
    }
    write_stderr_line("[WARN] [UPDATER] Update check attempt " + std::to_string(attempt) +
                      " failed (network error): " + error.display_text());
    // Must stay ahead of the wait lookup: attempt 4 would read index 3 of an array with three
    // entries.
    if (attempt == kUpdateCheckAttempts) return error;
    const auto wait = kUpdateRetryWaits[static_cast<size_t>(attempt - 1)];
    write_stderr_line("[UPDATER] Retrying in " + seconds_text(wait) + "...");
    if (client.wait_for) {
      client.wait_for(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }

  // Reached only after a usable answer, so a failed check leaves the stored times and the stored
  // offer as they were.
  record_check_times(data->next_check_in_hours);
  UpdateCheckResult result = decide_update_result(*data, version_skipped_by_user);
  record_offered_update(result);
  return result;
}

}  // namespace brevora
