/*
 * Streams the body of one HTTP answer into a new file in the temporary folder and turns each
 * failure into an error with a text for the user. download_installer opens the request, refuses a
 * bad status before touching the disk, then loops: ask for a cancel, read a chunk, compare it with
 * the limit, write it, report progress. PartialFile owns the file meanwhile and deletes it on
 * destruction unless keep() was called, so keep() has to come after the length check and the
 * flush.
 */
#include "downloader.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "clock.h"
#include "console.h"
#include "text.h"
#include "win32.h"

namespace brevora {

namespace {

constexpr size_t kMaxVersionInFileName = 64;
constexpr std::chrono::milliseconds kProgressInterval{100};

// Plain range tests, so the answer does not depend on the locale. Bytes from 0x80 up fail, which
// means a two-byte UTF-8 character turns into two underscores.
bool allowed_in_file_name(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

// For a request that never gave a response head. The order picks the wording: Timeout is tested
// before is_connect_failure, so a timeout keeps its own text whatever that function says of it.
UpdateError open_failure(const HttpError& failure) {
  if (failure.kind == HttpErrorKind::Timeout)
    return UpdateError::download("Download request timed out. Please check your internet connection and try again.");
  if (is_connect_failure(failure.kind))
    return UpdateError::download("Cannot connect to download server. Please check your internet connection.");
  if (failure.kind == HttpErrorKind::Transfer)
    return UpdateError::download("Network request failed. Please check your internet connection.");
  return UpdateError::download("Network error during download: " + failure.error.full_message());
}

// For a failure after the head has arrived, while the body is being read.
UpdateError chunk_failure(const HttpError& failure) {
  if (failure.kind == HttpErrorKind::Timeout)
    return UpdateError::download("Download timed out. The connection may be slow or unstable. Please try again.");
  if (failure.kind == HttpErrorKind::Transfer)
    return UpdateError::download("Download request failed. Please check your internet connection and try again.");
  return UpdateError::download("Download interrupted: " + failure.error.full_message());
}

// The server's body reaches the message only in the last fallback: 503 gives the fixed
// "temporarily unavailable" text, while 418 gives the status followed by the body.
UpdateError status_failure(const HttpResponse& head, const std::string& body) {
  switch (head.status) {
    case 403:
      return UpdateError::download("Access denied to update file. Please contact support.");
    case 404:
      return UpdateError::download("Update file not found. The update may have been removed or the URL is invalid.");
    case 429:
      return UpdateError::download("Too many download requests. Please wait a few minutes and try again.");
    default:
      break;
  }
  if (head.status >= 500 && head.status <= 599)
    return UpdateError::download("Download server is temporarily unavailable. Please try again later.");
  return UpdateError::download("Download failed (HTTP " + head.status_text() + "): " + body);
}

UpdateError io_failure(const std::string& what, DWORD code) {
  return UpdateError::io(what + ": " + windows_error_message(code), std::errc::io_error);
}

// The file being downloaded: removed on every way out but a completed one.
class PartialFile {
 public:
  PartialFile(UniqueHandle handle, std::filesystem::path path) : handle_(std::move(handle)), path_(std::move(path)) {}
  ~PartialFile() {
    if (kept_) return;
    // The handle must be closed first: the file is opened with no sharing, so deleting it while
    // this handle is open would fail.
    handle_.reset();
    DeleteFileW(path_.c_str());
  }
  // A copy would be a second owner deleting the same path.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  HANDLE get() const { return handle_.get(); }
  void keep() { kept_ = true; }

 private:
  UniqueHandle handle_;
  std::filesystem::path path_;
  bool kept_ = false;
};

// Why a write stopped short. WriteFile may report success with fewer bytes
// written, leaving no error code behind ("Success"); a full disk is then the
// usual cause, and is named when the folder has no room left.
std::string short_write_cause(DWORD error, const std::filesystem::path& target, size_t left) {
  if (error != ERROR_SUCCESS) return windows_error_message(error);
  // Receives the space available to the calling user, which a quota can make smaller than the free
  // space of the disk. If the query itself fails, the general text below is used.
  ULARGE_INTEGER free_bytes{};
  if (GetDiskFreeSpaceExW(target.parent_path().c_str(), &free_bytes, nullptr, nullptr) &&
      free_bytes.QuadPart < left)
    return windows_error_message(ERROR_DISK_FULL);
  return "the system wrote fewer bytes than it was given";
}

UpdateError too_large(const DownloadLimits& limits) {
  const std::string bytes = std::to_string(limits.max_bytes);
  if (limits.max_is_announced)
    return UpdateError::download("Download stopped: the server sent more than the " + bytes +
                                 " bytes the update is announced to have");
  return UpdateError::download("Download stopped: the server sent more than " + bytes +
                               " bytes, more than any installer has");
}

}  // namespace

std::optional<UpdateError> write_download_bytes(HANDLE file, std::string_view bytes,
                                               const std::filesystem::path& target) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // At most 1 MiB per write, so the cast to DWORD cannot cut the value: 2,500,000 bytes go out
    // as 1,048,576, 1,048,576 and 402,848.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    // Clears any older code, so that a write which succeeds with zero bytes is seen as
    // ERROR_SUCCESS by short_write_cause and not blamed on an earlier call.
    SetLastError(ERROR_SUCCESS);
    // Zero bytes written counts as a failure, since done would not move and the loop would never
    // end. A partial write just advances done, and the next pass sends the rest.
    if (!WriteFile(file, bytes.data() + done, want, &written, nullptr) || written == 0) {
      const DWORD error = GetLastError();
      return UpdateError::io("Failed to write to file: " + short_write_cause(error, target, bytes.size() - done),
                             std::errc::io_error);
    }
    done += written;
  }
  return std::nullopt;
}

DownloadLimits download_limits(const std::optional<uint64_t>& file_size, std::function<bool()> cancelled) {
  DownloadLimits limits;
  // A size of 0 is treated like no size: the default limit stays, and too_large words its message
  // accordingly.
  if (file_size && *file_size > 0) {
    limits.max_bytes = *file_size;
    limits.max_is_announced = true;
  }
  limits.cancelled = std::move(cancelled);
  return limits;
}

std::string file_name_safe_version(std::string_view version) {
  std::string safe;
  for (unsigned char c : version) {
    if (safe.size() == kMaxVersionInFileName) break;
    safe.push_back(allowed_in_file_name(c) ? static_cast<char>(c) : '_');
  }
  return safe;
}

std::string installer_file_name(std::string_view version) {
  return "Brevora-" + file_name_safe_version(version) + "-setup.exe";
}

std::filesystem::path installer_target_path(const std::string& file_name, int64_t unix_seconds) {
  // A clock before 1970 gives 0, which keeps a minus sign out of the name. The file name itself is
  // used as given; cleaning is the work of installer_file_name.
  const int64_t secs = unix_seconds < 0 ? 0 : unix_seconds;
  return temp_folder() / to_wide("brevora_update_" + std::to_string(secs) + "_" + file_name);
}

UpdateResult<std::filesystem::path> download_installer(const HttpClient& client, const std::string& url,
                                                       const std::string& file_name, const ProgressCallback& progress,
                                                       const DownloadLimits& limits) {
  const std::filesystem::path target = installer_target_path(file_name, unix_now());

  HttpRequest request;
  request.url = url;
  auto opened = client.open(request);
  if (!opened) return open_failure(opened.failure());
  HttpStream& stream = *opened;
  const HttpResponse& head = stream.head();
  if (!head.is_success()) {
    // A body that cannot be read does not hide the status: the error is then built with an empty
    // body.
    auto body = stream.read_to_end();
    return status_failure(head, body ? *body : std::string());
  }
  // 0 means no announced length, which switches off the exact-length check after the loop.
  const uint64_t total = head.content_length().value_or(0);

  std::error_code ec;
  if (const auto parent = target.parent_path(); !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return UpdateError::io("Failed to create directory: " + ec.message(), static_cast<std::errc>(ec.value()));
  }
  // Share mode 0 keeps others from opening the file while it is half written; CREATE_ALWAYS
  // empties a file already at that path.
  UniqueHandle handle(
      CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return io_failure("Failed to create destination file", GetLastError());
  PartialFile file(std::move(handle), target);

  // Never exceeds limits.max_bytes, so the subtraction in the limit test cannot wrap. With a limit
  // of 1000 and 900 received, a chunk of 100 passes and one of 101 stops the download before any
  // of it is written.
  uint64_t received = 0;
  auto last_call = std::chrono::steady_clock::now();
  while (true) {
    // Asked once per chunk, so a cancel made during a blocking read takes effect after that read
    // returns.
    if (limits.cancelled && limits.cancelled()) return UpdateError(UpdateError::Kind::Cancelled);
    auto chunk = stream.read_chunk();
    if (!chunk) return chunk_failure(chunk.failure());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Nothing past the limit reaches the disk: an endless answer must not
    // fill the temporary folder.
    if (chunk->size() > limits.max_bytes - received) return too_large(limits);
    if (auto failed = write_download_bytes(file.get(), *chunk, target)) return std::move(*failed);
    received += chunk->size();
    const auto now = std::chrono::steady_clock::now();
    // The second condition reports the last chunk even within 100 ms of the previous call, so the
    // display reaches the full size. It cannot hold when total is 0, because received is above 0
    // here.
    if (progress && (now - last_call >= kProgressInterval || received == total)) {
      progress({received, total});
      last_call = now;
    }
  }

  if (total != 0 && received != total)
    return UpdateError::download("Download incomplete: received " + std::to_string(received) + " bytes, expected " +
                                 std::to_string(total) + " bytes");
  // Flushed before keep(), so a file whose data could not be forced to disk is still deleted.
  if (!FlushFileBuffers(file.get())) return io_failure("Failed to sync file", GetLastError());
  file.keep();
  write_stderr_line("[DOWNLOAD] Download complete: " + std::to_string(received) + " bytes");
  return target;
}

}  // namespace brevora
