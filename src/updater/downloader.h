// The installer download: one GET streamed to a file in the temporary
// folder, with progress calls and an exact-length check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.h"
#include "messages.h"
#include "win32.h"

namespace brevora {

struct DownloadProgress {
  uint64_t downloaded = 0;
  uint64_t total = 0;  // 0 when the server announced no length
};
// Called on whichever thread runs the download.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// The version as it may appear in a file name: every character outside
// [A-Za-z0-9._+-] becomes "_", and the text is cut to 64 characters, so a
// version from the service can never reach another folder or a device name.
std::string file_name_safe_version(std::string_view version);
// "Brevora-{version}-setup.exe" with the version made safe.
std::string installer_file_name(std::string_view version);
// temp folder \ "brevora_update_{secs}_{file name}".
std::filesystem::path installer_target_path(const std::string& file_name, int64_t unix_seconds);

// What a download may bring when the update names no size: far more than
// any installer, far less than a temporary folder may hold.
inline constexpr uint64_t kMaxInstallerBytes = 512ull * 1024 * 1024;

struct DownloadLimits {
  // More than this many bytes stops the download.
  uint64_t max_bytes = kMaxInstallerBytes;
  bool max_is_announced = false;  // the update's own size, not kMaxInstallerBytes
  // Asked before each piece is written; true stops the download.
  std::function<bool()> cancelled;
};
// The limits of an update whose manifest gives `file_size` (or none).
DownloadLimits download_limits(const std::optional<uint64_t>& file_size, std::function<bool()> cancelled = {});

// Writes all of `bytes` to `file`, the download's `target`, in as many
// writes as the system needs. Error (Io) "Failed to write to file: {cause}",
// with a cause also where the system reports a short write as a success:
// the disk is full when the target's folder has less room than is left.
std::optional<UpdateError> write_download_bytes(HANDLE file, std::string_view bytes,
                                               const std::filesystem::path& target);

// Streams `url` into the temporary folder under `file_name` (with the
// time-stamped prefix) and returns the file's path. A body that grows past
// the limit, a cancel and every other failure delete what was written.
// Errors besides those of the request: "Download stopped: the server sent
// more than ...", the Cancelled kind, "Failed to write to file: ...".
UpdateResult<std::filesystem::path> download_installer(const HttpClient& client, const std::string& url,
                                                       const std::string& file_name, const ProgressCallback& progress,
                                                       const DownloadLimits& limits = {});

}  // namespace brevora
