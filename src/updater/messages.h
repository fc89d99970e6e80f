// What the updater exchanges with the update service and keeps in the
// settings table: the offered release, the check answer and its outcome, and
// the updater's error kinds with the texts they are shown by.
//
// Answers are read strictly: exact camelCase keys, required keys present and
// of the right JSON type, integers within range, no key twice in one object.
// A service that sends something else is treated as broken rather than
// guessed at, because these records decide what gets downloaded and run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "result.h"

namespace brevora {

struct ReleaseNotes {
  std::optional<std::vector<std::string>> features;
  std::optional<std::vector<std::string>> bugfixes;
  std::optional<std::vector<std::string>> security;
  std::optional<std::vector<std::string>> breaking;
  std::optional<std::vector<std::string>> deprecated;
  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};

// One release offered by the service.
struct UpdateInfo {
  std::string version;
  std::string download_url;
  std::string sha256_checksum;
  std::string signature_type;
  std::optional<std::string> certificate_thumbprint;
  std::optional<std::string> gpg_signature_url;
  std::optional<uint64_t> file_size;
  std::string release_date;
  std::string changelog;
  bool is_critical = false;
  std::optional<std::string> security_advisory;
  std::optional<ReleaseNotes> release_notes;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct UpdateCheckData {
  bool update_available = false;
  bool force_update = false;
  bool force_rollback = false;
  bool current_version_blocked = false;
  bool maintenance_mode = false;
  std::optional<std::string> maintenance_message;
  uint32_t next_check_in_hours = 0;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> minimum_version;
  std::optional<std::string> recommended_version;
  std::optional<UpdateInfo> update;
  std::optional<std::string> user_message;
};

struct UpdateCheckResponse {
  bool success = false;
  UpdateCheckData data;
  std::string request_id;
};

struct ApiErrorResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
};

inline constexpr uint32_t kDefaultUpdateCheckHours = 24;

// The outcome of one check. The kinds that carry an `update` offer a release.
struct UpdateCheckResult {
  enum class Kind : uint8_t { Blocked, ForceRollback, ForceUpdate, UpdateAvailable, Maintenance, NoUpdate };
  Kind kind = Kind::NoUpdate;
  std::optional<UpdateInfo> update;  // Blocked, ForceRollback, ForceUpdate, UpdateAvailable
  // Blocked, ForceRollback, ForceUpdate and Maintenance always have one;
  // UpdateAvailable may.
  std::optional<std::string> message;
  uint32_t next_check_hours = kDefaultUpdateCheckHours;  // Maintenance, NoUpdate

  bool offers_update() const { return update.has_value(); }
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// The updater's error kinds, each shown by its own text.
struct UpdateError {
  enum class Kind : uint8_t {
    Network,
    Api,
    ChecksumMismatch,
    SignatureInvalid,
    CertificateMismatch,
    Io,
    UpdateCheckFailed,
    DownloadFailed,
    JsonError,
    VersionBlocked,
    Cancelled,
  };
  UpdateError() = default;
  explicit UpdateError(Kind k, std::string m = {}) : kind(k), message(std::move(m)) {}

  Kind kind = Kind::Network;
  std::string message;   // the payload text (Io: the message built by the caller)
  std::string expected;  // ChecksumMismatch, CertificateMismatch
  std::string actual;
  std::errc io_kind{};  // Io: the kind of the underlying failure

  static UpdateError network(std::string m) { return UpdateError(Kind::Network, std::move(m)); }
  static UpdateError check_failed(std::string m) { return UpdateError(Kind::UpdateCheckFailed, std::move(m)); }
  static UpdateError json(std::string m) { return UpdateError(Kind::JsonError, std::move(m)); }
  static UpdateError download(std::string m) { return UpdateError(Kind::DownloadFailed, std::move(m)); }
  static UpdateError signature(std::string m) { return UpdateError(Kind::SignatureInvalid, std::move(m)); }
  static UpdateError io(std::string m, std::errc kind = std::errc::io_error) {
    UpdateError e(Kind::Io, std::move(m));
    e.io_kind = kind;
    return e;
  }
  static UpdateError checksum(std::string expected, std::string actual) {
    UpdateError e(Kind::ChecksumMismatch);
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
  }
  static UpdateError certificate(std::string expected, std::string actual) {
    UpdateError e(Kind::CertificateMismatch);
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
  }

  // "Network error: ...", "Checksum mismatch: expected X, got Y", ...
  std::string display_text() const;
  Error to_error() const { return Error(display_text()); }
};

// A value or an UpdateError.
template <typename T>
class [[nodiscard]] UpdateResult : public Expected<T, UpdateError> {
  using Base = Expected<T, UpdateError>;

 public:
  using Base::Base;

  Result<T> into_result() && {
    if (this->ok()) return std::move(this->value());
    return this->error().to_error();
  }
};

// Readers; the error text says what was wrong and where.
Result<UpdateInfo> read_update_info_json(std::string_view text);
Result<UpdateCheckResponse> read_update_check_response(std::string_view text);
Result<ApiErrorResponse> read_api_error_response(std::string_view text);

// Reads the answer to a status report (an object, or an array holding the
// values in key order); only whether it reads matters.
Status read_update_report_response(std::string_view text);

// The stored form kept in `available_update_info`: compact JSON, all twelve
// keys in order, absent values as null.
std::string write_update_info(const UpdateInfo& info);

}  // namespace brevora
