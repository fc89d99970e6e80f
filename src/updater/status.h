// Status reports: the update service is told how far an update got on this
// device (started, downloaded, verified or failed, installed). A report never
// holds up or changes the update beyond the time it takes to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client.h"

namespace brevora {

enum class UpdateStatus : uint8_t { Started, Downloaded, Verified, Installed, Failed };

const char* update_status_text(UpdateStatus status);

struct UpdateStatusReport {
  std::optional<std::string> hardware_id;
  std::string from_version = kAppVersion;
  std::string to_version;
  UpdateStatus status = UpdateStatus::Started;
  std::string platform = "windows";
  std::string channel;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<uint64_t> download_duration_ms;
  std::optional<uint64_t> verification_duration_ms;
  std::optional<uint64_t> install_duration_ms;
};

// The report as compact JSON; absent values are left out.
std::string status_report_json(const UpdateStatusReport& report);

// POSTs the report to "{base}/updates/{app}/report". A refused report counts
// as sent; only a failure to get an answer (Network) or an unreadable 2xx
// answer (JsonError) is an error, and every sender ignores it.
UpdateResult<void> report_update_status(const UpdateClient& client, const UpdateStatusReport& report);

}  // namespace brevora
