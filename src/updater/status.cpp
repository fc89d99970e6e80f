/*
 * Turns an update report into JSON and posts it to the update service. report_update_status
 * announces the report on stderr, builds the request around status_report_json, sends it through
 * the client's api and sorts the result: no answer, a refusal, or a success whose body must also
 * parse. Nothing is kept between calls, so reports can be sent in any order.
 */
#include "status.h"

#include <nlohmann/json.hpp>

#include "console.h"

namespace brevora {

const char* update_status_text(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::Started:
      return "started";
    case UpdateStatus::Downloaded:
      return "downloaded";
    case UpdateStatus::Verified:
      return "verified";
    case UpdateStatus::Installed:
      return "installed";
    case UpdateStatus::Failed:
      return "failed";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "failed";
}

std::string status_report_json(const UpdateStatusReport& report) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (report.hardware_id) out["hardwareId"] = *report.hardware_id;
  out["fromVersion"] = report.from_version;
  out["toVersion"] = report.to_version;
  out["status"] = update_status_text(report.status);
  out["platform"] = report.platform;
  out["channel"] = report.channel;
  if (report.error_code) out["errorCode"] = *report.error_code;
  if (report.error_message) out["errorMessage"] = *report.error_message;
  if (report.download_duration_ms) out["downloadDurationMs"] = *report.download_duration_ms;
  if (report.verification_duration_ms) out["verificationDurationMs"] = *report.verification_duration_ms;
  if (report.install_duration_ms) out["installDurationMs"] = *report.install_duration_ms;
  // An error message may hold bytes that are not UTF-8. The replace handler writes U+FFFD for
  // them, where the default strict handler would throw. Indent -1 keeps the text on one line.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

UpdateResult<void> report_update_status(const UpdateClient& client, const UpdateStatusReport& report) {
  write_stderr_line("[UPDATER] Reporting update status: " + report.from_version + " -> " + report.to_version + " (" +
                    update_status_text(report.status) + ")");
  HttpRequest request;
  request.method = "POST";
  request.url = update_service_base() + "/updates/" + client.app_key + "/report";
  request.header("Origin", kMakerWebOrigin)
      .header("Referer", std::string(kMakerWebOrigin) + "/")
      .header("Content-Type", "application/json");
  request.body = status_report_json(report);

  auto answer = client.api.send(request);
  if (!answer) return UpdateError::network("Failed to send update report: " + answer.error().full_message());
  if (!answer->is_success()) {
    write_stderr_line("[WARN] [UPDATER] Failed to report update status: HTTP " + answer->status_text() + " - " +
                      answer->body);
    return {};
  }
  // Reached only after a success status, so the body of a refusal is logged but never parsed.
  if (auto parsed = read_update_report_response(answer->body); !parsed) {
    const std::string why = parsed.error().full_message();
    write_stderr_line("[WARN] [UPDATER] Failed to parse update report response: " + why);
    return UpdateError::json("Failed to parse update report response: " + why);
  }
  return {};
}

}  // namespace brevora
